// The pool's protocol handler on channel 0x30: what others hold to reach the pool (the
// consensus state machine, the engine RPC, the client API) and to spread local transactions
// to every peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/events/fireable.h"
#include "engine/mempool/mempool.h"
#include "engine/p2p/connection.h"
#include "engine/p2p/reactor.h"
#include "engine/types/tx.h"

namespace mempool {

inline constexpr uint8_t MempoolChannel = 0x30;

// Messages of the channel, registered with the codec by Init.
class MempoolMessage {
 public:
  using InterfaceType = MempoolMessage;
  static constexpr std::string_view kInterfaceName = "mempool.MempoolMessage";
  virtual ~MempoolMessage() = default;
  virtual std::string String() const = 0;
};

inline constexpr uint8_t msgTypeTx = 0x01;

struct TxMessage final : public MempoolMessage {
  std::shared_ptr<types::Tx> Tx;

  static constexpr std::string_view kTypeName = "mempool.TxMessage";
  static constexpr auto Fields() { return std::make_tuple(binary::Field("tx", &TxMessage::Tx)); }
  // "[TxMessage %v]" with the transaction's text form.
  std::string String() const override;
};

// The type byte (the first byte) and the message read from bz. An empty input, an
// unregistered type byte and a short message are errors; type byte 0x00 gives no message and
// no error (the caller treats it as an unknown kind).
std::tuple<uint8_t, std::shared_ptr<MempoolMessage>, common::Error> DecodeMessage(
    common::ByteSpan bz);

class MempoolReactor final : public p2p::BaseReactor {
 public:
  // REQUIRES: pool is not null.
  explicit MempoolReactor(std::shared_ptr<mempool::Mempool> pool);

  // The pool, for everything that reaches it through the reactor.
  const std::shared_ptr<mempool::Mempool> Mempool;

  // Once only: keeps the switch and logs "Starting MempoolReactor".
  void Start(p2p::Switch* sw) override;
  // Once only: logs "Stopping MempoolReactor".
  void Stop() override;
  bool IsRunning() const { return started_.load() != 0 && stopped_.load() == 0; }
  // The channel 0x30, priority 5, default queue sizes.
  std::vector<p2p::ChannelDescriptor> GetChannels() override;

  // Adds tx to the pool; when it is accepted, hands a TxMessage with it to every connected
  // peer (when the switch has started) without waiting for the sends. Returns the pool's
  // error unchanged (nothing is sent then). REQUIRES: tx is not null.
  common::Error BroadcastTx(std::shared_ptr<types::Tx> tx);

  // Stores the node's event sink; nothing is fired through it.
  void SetFireable(events::Fireable* evsw) { evsw_ = evsw; }

 private:
  std::atomic<p2p::Switch*> sw_{nullptr};
  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  events::Fireable* evsw_ = nullptr;
};

std::shared_ptr<MempoolReactor> NewMempoolReactor(std::shared_ptr<mempool::Mempool> pool);

}  // namespace mempool
