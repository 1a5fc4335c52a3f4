// Reactor: the interface of every protocol handler on the switch (peer exchange, mempool,
// block sync, consensus).
//
// A reactor declares its channels once (GetChannels, read when it is added to the switch),
// hears of each peer when it is started (AddPeer) and when it goes (RemovePeer), and
// receives every whole message that arrives on its channels (Receive). Receive runs on the
// sending peer's receive thread: one peer's messages arrive one at a time and in order,
// different peers' concurrently. A message reaches Receive only after every reactor's AddPeer
// for that peer has returned, so per-peer state made in AddPeer is always there.
//
// Anything Receive throws stops that peer (for error) and nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/p2p/connection.h"

namespace p2p {

class Peer;
class Switch;

class Reactor {
 public:
  virtual ~Reactor() = default;

  // peer has been started; called once per started peer, before any of its messages.
  virtual void AddPeer(const std::shared_ptr<Peer>& peer) = 0;
  // The channels this reactor owns. Read once, by Switch::AddReactor.
  virtual std::vector<ChannelDescriptor> GetChannels() = 0;
  // One whole message from peer on channel chId, on peer's receive thread.
  virtual void Receive(uint8_t chId, const std::shared_ptr<Peer>& peer,
                       const common::Bytes& msgBytes) = 0;
  // peer has been removed and stopped; reason is the error, or empty for a graceful stop.
  // May come more than once for one peer (each StopPeer call tells every reactor).
  virtual void RemovePeer(const std::shared_ptr<Peer>& peer, const common::Error& reason) = 0;
  // The switch starts; the reactor may keep sw, which outlives the reactor's use of it.
  virtual void Start(Switch* sw) = 0;
  // The switch stops.
  virtual void Stop() = 0;
};

// A reactor that does nothing: subclasses override what they need. Start keeps the switch.
class BaseReactor : public Reactor {
 public:
  void AddPeer(const std::shared_ptr<Peer>&) override {}
  std::vector<ChannelDescriptor> GetChannels() override { return {}; }
  void Receive(uint8_t, const std::shared_ptr<Peer>&, const common::Bytes&) override {}
  void RemovePeer(const std::shared_ptr<Peer>&, const common::Error&) override {}
  void Start(Switch* sw) override { sw_ = sw; }
  void Stop() override {}

 protected:
  // The switch, from Start on.
  Switch* GetSwitch() const { return sw_; }

 private:
  Switch* sw_ = nullptr;
};

}  // namespace p2p
