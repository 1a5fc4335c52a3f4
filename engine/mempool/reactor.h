// The pool's protocol handler on channel 0x30: what others hold to reach the pool (the
// consensus state machine, the engine RPC, the client API), and the relay of pooled
// transactions to the peers.
//
// Every peer has a relay thread that walks the pool in order with a cursor of its own and
// sends each transaction with a blocking send, the way the consensus gossip threads do, from
// the pool's first transaction on when the peer is added. So a transaction accepted before a
// peer connected, or while its send queue was full, still reaches it; the pool may hold far
// more than any send queue. A transaction is never sent back to the peer it came from.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/events/fireable.h"
#include "engine/mempool/mempool.h"
#include "engine/p2p/connection.h"
#include "engine/p2p/reactor.h"
#include "engine/p2p/reactor_threads.h"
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

// Sends one relayed message (a TxMessage's binary form) to a peer; whether it went out.
using RelaySendFunc = std::function<bool(const p2p::MsgBytes& msg)>;

// Where a peer's relay stands in the pool: the list it last walked and how much of it went.
struct RelayCursor {
  TxSnapshot list;
  size_t next = 0;
};

class MempoolReactor final : public p2p::BaseReactor {
 public:
  // REQUIRES: pool is not null.
  explicit MempoolReactor(std::shared_ptr<mempool::Mempool> pool);
  // Stops the relays and joins them.
  ~MempoolReactor() override;
  MempoolReactor(const MempoolReactor&) = delete;
  MempoolReactor& operator=(const MempoolReactor&) = delete;

  // The pool, for everything that reaches it through the reactor.
  const std::shared_ptr<mempool::Mempool> Mempool;

  // Once only: keeps the switch and logs "Starting MempoolReactor".
  void Start(p2p::Switch* sw) override;
  // Once only: logs "Stopping MempoolReactor", ends the relays and joins them.
  void Stop() override;
  bool IsRunning() const { return started_.load() != 0 && stopped_.load() == 0; }
  // The channel 0x30, priority 5, default queue sizes, and room for one transaction of a
  // block's whole budget.
  std::vector<p2p::ChannelDescriptor> GetChannels() override;

  // When running: starts the peer's relay, which walks the pool from its first transaction.
  void AddPeer(const std::shared_ptr<p2p::Peer>& peer) override;
  // A TxMessage's transaction goes to the pool; once accepted, the relays hand it to every
  // peer except src. Anything else is logged and dropped. Throws Panic (which stops src) for
  // a TxMessage without a transaction.
  void Receive(uint8_t chId, const std::shared_ptr<p2p::Peer>& src,
               const common::Bytes& msgBytes) override;

  // Adds tx to the pool; once it is accepted, the relays hand it to every peer. Returns the
  // pool's error unchanged (nothing is sent then). REQUIRES: tx is not null.
  common::Error BroadcastTx(std::shared_ptr<types::Tx> tx);

  // Stores the node's event sink; nothing is fired through it.
  void SetFireable(events::Fireable* evsw) { evsw_ = evsw; }

  // One step of a peer's relay: the next transaction of cursor's list the peer did not send
  // itself goes out through send; at the end of that list, cursor first moves onto the
  // pool's current list, keeping what went out. True when one went out; false when there is
  // none or the send failed (the same transaction is tried next time).
  bool RelayPass(RelayCursor& cursor, const std::string& peerKey, const RelaySendFunc& send);

 private:
  struct relayEntry {
    std::weak_ptr<const types::Tx> tx;  // tells a reused address from the transaction
    std::string source;                 // key of the peer it came from; "" when local
    p2p::MsgBytes msg;                  // its TxMessage, encoded once for every peer; null
                                        // until a relay first needs it
  };

  // Records where tx came from before the pool sees it; forget undoes it for a refusal.
  void noteSource(const std::shared_ptr<types::Tx>& tx, std::string source);
  void forget(const std::shared_ptr<types::Tx>& tx);
  // Tells the idle relays that the pool took a transaction.
  void wakeRelays();
  // The entry of tx with its encoded message (made without a source when the pool took tx
  // some other way).
  relayEntry entryFor(const std::shared_ptr<types::Tx>& tx);
  void relayRoutine(std::shared_ptr<p2p::Peer> peer);
  // Ends the relays and joins them; no relay starts afterwards.
  void stopRelays();
  // Waits until a transaction is accepted after `seen`, the relays stop, or a while passes.
  void waitForTxs(uint64_t seen);

  std::atomic<p2p::Switch*> sw_{nullptr};
  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  events::Fireable* evsw_ = nullptr;

  std::mutex relayMu_;  // guards relay_, pruneAt_, accepted_ and quitting_
  std::condition_variable relayCv_;
  std::unordered_map<const types::Tx*, relayEntry> relay_;
  size_t pruneAt_ = 1024;
  uint64_t accepted_ = 0;  // transactions accepted so far
  bool quitting_ = false;

  p2p::ReactorThreads threads_;  // the relays
};

std::shared_ptr<MempoolReactor> NewMempoolReactor(std::shared_ptr<mempool::Mempool> pool);

}  // namespace mempool
