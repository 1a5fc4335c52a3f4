// PEXReactor: the peer exchange on channel 0x00. It tells every peer this node dialled the
// node's own addresses and, while the book is short of addresses, asks it for more; it
// answers every request with a random selection from the book and stores every address a
// peer sends; and every 30 s it dials addresses from the book until about 10 outbound
// connections exist or are being made.
//
// A message of zero bytes, and an address list holding an absent address, are faults of the
// peer: Receive throws, which stops that peer. Messages that do not decode are logged and
// dropped.
//
// Stop does not wait for the ensure-peers thread or the dials it started; they hold the
// book and the reactor's state themselves, and no dial starts once Stop has run. Wait (or
// the destructor) joins them: the node calls it after stopping the switch and before the
// switch goes away, since a dial in progress still uses the switch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/events/fireable.h"
#include "engine/p2p/connection.h"
#include "engine/p2p/net_address.h"
#include "engine/p2p/pex/addrbook.h"
#include "engine/p2p/reactor.h"
#include "engine/p2p/switch.h"

namespace p2p::pex {

inline constexpr uint8_t PexChannel = 0x00;
inline constexpr std::chrono::seconds kEnsurePeersPeriod{30};
inline constexpr int64_t kMinNumOutboundPeers = 10;
// The first run comes after a uniform 0 to 14 999 ms, so nodes started together spread out.
inline constexpr uint64_t kEnsurePeersFirstSleepMs = 15000;
inline constexpr int kPickTriesPerSlot = 3;
// The largest message the channel takes: an address list of the most a selection holds,
// every address in its 16-byte form (marker, IP length in two bytes, IP, port), after the
// type byte and the count.
inline constexpr uint64_t kPexRecvMessageCapacity = 1 + 9 + kMaxGetSelection * (1 + 2 + 16 + 2);

inline constexpr uint8_t msgTypeRequest = 0x01;
inline constexpr uint8_t msgTypeAddrs = 0x02;

// The channel's messages, registered with the codec by Init.
class PexMessage {
 public:
  using InterfaceType = PexMessage;
  static constexpr std::string_view kInterfaceName = "p2p.PexMessage";
  virtual ~PexMessage() = default;
  virtual std::string String() const = 0;
};

struct pexRequestMessage final : public PexMessage {
  static constexpr std::string_view kTypeName = "p2p.pexRequestMessage";
  static constexpr auto Fields() { return std::make_tuple(); }
  // "[pexRequest]".
  std::string String() const override;
};

struct pexAddrsMessage final : public PexMessage {
  std::vector<std::shared_ptr<NetAddress>> Addrs;  // null: an absent address on the wire

  static constexpr std::string_view kTypeName = "p2p.pexAddrsMessage";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("Addrs", &pexAddrsMessage::Addrs));
  }
  // "[pexAddrs [1.2.3.4:46656 ...]]".
  std::string String() const override;
};

// Registers the messages with the codec (0x01 request, 0x02 addresses). Idempotent; call at
// start-up, before any message is read (NewPEXReactor calls it too).
void Init();

// The type byte (the first byte) and the message read from bz. An empty input, an
// unregistered type byte and a short message are errors; type byte 0x00 gives no message and
// no error.
std::tuple<uint8_t, std::shared_ptr<PexMessage>, common::Error> DecodeMessage(common::ByteSpan bz);

// What ensure-peers reads of the switch and the book, and how it dials. The reactor fills it
// over its switch and book; tests give their own.
struct EnsurePeersEnv {
  std::function<Switch::PeerCounts()> numPeers;
  std::function<bool(const NetAddress&)> isDialing;
  std::function<bool(const std::string& key)> hasPeer;
  std::function<std::optional<NetAddress>(int64_t newBias)> pickAddress;
  std::function<common::Error(const NetAddress&)> dial;
  std::function<void(const NetAddress&)> markAttempt;
};

// The addresses one ensure-peers run dials: 10 - (outbound + dialing) slots, each with up to
// 3 picks at new-bias min(outbound, 8) * 10 + 10; a pick whose IP was picked already, is
// being dialled or is a peer's is skipped, and a slot the book has nothing for is given up.
// Logs "Ensure peers" and "Will dial address".
std::vector<NetAddress> pickAddressesToDial(const EnsurePeersEnv& env);

class PEXReactor final : public p2p::Reactor, public events::Eventable {
 public:
  // Use NewPEXReactor.
  struct Token {};
  PEXReactor(Token, std::shared_ptr<AddrBook> book);
  // Stops and waits for the reactor's threads.
  ~PEXReactor() override;
  PEXReactor(const PEXReactor&) = delete;
  PEXReactor& operator=(const PEXReactor&) = delete;

  // First call only: logs "Starting PEXReactor", keeps sw and starts the ensure-peers thread.
  void Start(Switch* sw) override;
  // First call only: logs "Stopping PEXReactor" and lets the threads end; waits for nothing.
  void Stop() override;
  // Joins the ensure-peers thread and every dial it started. REQUIRES: Stop has run, or
  // Start never did.
  void Wait();

  // The channel 0x00: priority 1, send queue 10, messages up to kPexRecvMessageCapacity.
  std::vector<ChannelDescriptor> GetChannels() override;
  // For a peer this node dialled: our addresses, then, while the book needs more, a request.
  void AddPeer(const std::shared_ptr<Peer>& peer) override;
  void RemovePeer(const std::shared_ptr<Peer>& peer, const common::Error& reason) override;
  // One message from src (see the top of this file). Throws common::Panic for the faults
  // that stop the peer.
  void Receive(uint8_t chId, const std::shared_ptr<Peer>& src,
               const common::Bytes& msgBytes) override;

  // Queue a request / an address list to peer (a message that finds no room is not sent).
  void RequestPEX(const std::shared_ptr<Peer>& peer);
  void SendAddrs(const std::shared_ptr<Peer>& peer, const std::vector<NetAddress>& addrs);

  // Kept; the reactor fires no events.
  void SetFireable(events::Fireable* evsw) override { evsw_ = evsw; }

  const std::shared_ptr<AddrBook>& Book() const { return book_; }
  // Replaces the switch and book behind ensure-peers. REQUIRES: before Start (tests).
  void SetEnsurePeersEnv(EnsurePeersEnv env);

 private:
  struct Core;

  const std::shared_ptr<AddrBook> book_;
  std::shared_ptr<Core> core_;
  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  events::Fireable* evsw_ = nullptr;
};

std::shared_ptr<PEXReactor> NewPEXReactor(std::shared_ptr<AddrBook> book);

}  // namespace p2p::pex
