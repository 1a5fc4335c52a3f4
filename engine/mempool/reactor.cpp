#include "engine/mempool/reactor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/binary/codec.h"
#include "engine/common/clock.h"
#include "engine/mempool/block_budget.h"
#include "engine/mempool/init.h"
#include "engine/p2p/switch.h"

namespace mempool {

std::string TxMessage::String() const {
  return "[TxMessage " + (Tx ? Tx->String() : std::string("<nil>")) + "]";
}

std::tuple<uint8_t, std::shared_ptr<MempoolMessage>, common::Error> DecodeMessage(
    common::ByteSpan bz) {
  if (bz.empty()) return {0, nullptr, common::ErrEOF};
  common::Error err;
  auto msg = binary::ReadBinaryBytes<std::shared_ptr<MempoolMessage>>(bz, err);
  return {bz[0], err ? nullptr : std::move(msg), err};
}

namespace {

// How long an idle relay waits before it looks at the pool again without being woken.
constexpr std::chrono::seconds kRelayIdleWait{1};

// The message's text in log pairs, made only when the record is written.
struct msgText {
  const MempoolMessage* msg;
  std::string String() const { return msg ? msg->String() : std::string("<nil>"); }
};

std::string_view messageTypeName(const MempoolMessage* msg) {
  if (msg == nullptr) return "<nil>";
  if (dynamic_cast<const TxMessage*>(msg) != nullptr) return TxMessage::kTypeName;
  return "mempool.MempoolMessage";
}

// Moves cursor onto list. The pool only appends, and a reset or removal keeps the order of
// what stays, so the transactions of the new list that already went out are exactly its
// leading ones that appear, in order, among the old list's first `next`.
void rebase(RelayCursor& cursor, const TxSnapshot& list) {
  if (cursor.list == list) return;
  size_t sent = 0;
  if (cursor.list) {
    const TxList& old = *cursor.list;
    size_t i = 0;
    while (sent < list->size() && i < cursor.next) {
      if (old[i] == (*list)[sent]) ++sent;
      ++i;
    }
  }
  cursor.list = list;
  cursor.next = sent;
}

}  // namespace

MempoolReactor::MempoolReactor(std::shared_ptr<mempool::Mempool> pool) : Mempool(std::move(pool)) {
  Init();
  if (!Mempool) throw common::Panic("MempoolReactor without a pool");
}

MempoolReactor::~MempoolReactor() { stopRelays(); }

std::shared_ptr<MempoolReactor> NewMempoolReactor(std::shared_ptr<mempool::Mempool> pool) {
  return std::make_shared<MempoolReactor>(std::move(pool));
}

void MempoolReactor::Start(p2p::Switch* sw) {
  uint32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  Log().Info("Starting MempoolReactor");
  sw_.store(sw);
  p2p::BaseReactor::Start(sw);
}

void MempoolReactor::Stop() {
  uint32_t expected = 0;
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  Log().Info("Stopping MempoolReactor");
  stopRelays();
}

void MempoolReactor::stopRelays() {
  {
    std::scoped_lock lock(relayMu_);
    quitting_ = true;
  }
  relayCv_.notify_all();
  threads_.JoinAll();
}

std::vector<p2p::ChannelDescriptor> MempoolReactor::GetChannels() {
  p2p::ChannelDescriptor ch;
  ch.Id = MempoolChannel;
  ch.Priority = 5;
  // The message's own type byte, then a transaction as large as a block may hold.
  ch.RecvMessageCapacity = 1 + kBlockTxBytesBudget;
  return {ch};
}

void MempoolReactor::AddPeer(const std::shared_ptr<p2p::Peer>& peer) {
  if (!IsRunning()) return;
  threads_.Spawn([this, peer] { relayRoutine(peer); });
}

void MempoolReactor::Receive(uint8_t /*chId*/, const std::shared_ptr<p2p::Peer>& src,
                             const common::Bytes& msgBytes) {
  const logger::Logger& log = Log();
  auto [type, msg, err] = DecodeMessage(msgBytes);
  if (err) {
    log.Warn("Error decoding message", "error", err);
    return;
  }
  log.Info("MempoolReactor received message", "msg", msgText{msg.get()});
  auto* txMsg = dynamic_cast<TxMessage*>(msg.get());
  if (txMsg == nullptr) {
    log.Warn(
        common::Fmt("Unknown message type %s", std::string(messageTypeName(msg.get())).c_str()));
    return;
  }
  if (!txMsg->Tx) throw common::Panic("Tx message without a transaction");
  // The source is known before the pool takes the transaction: the source's own relay may
  // look at the pool at any moment from then on.
  noteSource(txMsg->Tx, src ? src->Key : std::string());
  if (common::Error addErr = Mempool->AddTx(txMsg->Tx)) {
    forget(txMsg->Tx);
    log.Debug("Could not add tx", "tx", *txMsg->Tx);
    return;
  }
  log.Debug("Added valid tx", "tx", *txMsg->Tx);
  wakeRelays();
}

common::Error MempoolReactor::BroadcastTx(std::shared_ptr<types::Tx> tx) {
  if (common::Error err = Mempool->AddTx(tx)) return err;
  wakeRelays();
  return common::Error();
}

void MempoolReactor::noteSource(const std::shared_ptr<types::Tx>& tx, std::string source) {
  std::scoped_lock lock(relayMu_);
  if (relay_.size() >= pruneAt_) {
    // Entries of transactions nobody holds any more (out of the pool and of every relay's
    // list).
    std::erase_if(relay_, [](const auto& kv) { return kv.second.tx.expired(); });
    pruneAt_ = std::max<size_t>(1024, 2 * relay_.size());
  }
  relay_[tx.get()] = relayEntry{tx, std::move(source), nullptr};
}

void MempoolReactor::forget(const std::shared_ptr<types::Tx>& tx) {
  std::scoped_lock lock(relayMu_);
  auto it = relay_.find(tx.get());
  if (it != relay_.end() && it->second.tx.lock() == tx) relay_.erase(it);
}

void MempoolReactor::wakeRelays() {
  {
    std::scoped_lock lock(relayMu_);
    ++accepted_;
  }
  relayCv_.notify_all();
}

MempoolReactor::relayEntry MempoolReactor::entryFor(const std::shared_ptr<types::Tx>& tx) {
  std::string source;
  {
    std::scoped_lock lock(relayMu_);
    auto it = relay_.find(tx.get());
    if (it != relay_.end() && it->second.tx.lock() == tx) {
      if (it->second.msg) return it->second;
      source = it->second.source;
    }
  }
  // Encoded once, outside the lock; every relay then shares the bytes.
  TxMessage msg;
  msg.Tx = tx;
  relayEntry e{tx, std::move(source),
               std::make_shared<const common::Bytes>(binary::BinaryBytes(msg))};
  std::scoped_lock lock(relayMu_);
  relay_[tx.get()] = e;
  return e;
}

bool MempoolReactor::RelayPass(RelayCursor& cursor, const std::string& peerKey,
                               const RelaySendFunc& send) {
  // The pool's list is taken again only once the relay reached the end of the one it has:
  // each look at the pool costs a copy of the list under its lock (and, at debug level, a
  // log line of the whole pool). A transaction committed meanwhile may still go out; the
  // peer refuses it.
  if (!cursor.list || cursor.next >= cursor.list->size()) {
    rebase(cursor, Mempool->GetProposalTxs());
  }
  const TxList& list = *cursor.list;
  while (cursor.next < list.size()) {
    relayEntry e = entryFor(list[cursor.next]);
    if (e.source == peerKey && !peerKey.empty()) {
      ++cursor.next;  // the peer sent it to us
      continue;
    }
    if (!send(e.msg)) return false;
    ++cursor.next;
    return true;
  }
  return false;
}

void MempoolReactor::waitForTxs(uint64_t seen) {
  std::unique_lock<std::mutex> lock(relayMu_);
  auto& clock = common::GetClock();
  clock.WaitUntil(relayCv_, lock, clock.Now() + kRelayIdleWait,
                  [&] { return quitting_ || accepted_ != seen; });
}

void MempoolReactor::relayRoutine(std::shared_ptr<p2p::Peer> peer) {
  RelayCursor cursor;
  const RelaySendFunc send = [p = peer.get()](const p2p::MsgBytes& msg) {
    return p->SendBytes(MempoolChannel, msg);
  };
  try {
    for (;;) {
      uint64_t seen = 0;
      {
        std::scoped_lock lock(relayMu_);
        if (quitting_) return;
        seen = accepted_;
      }
      if (!peer->IsRunning()) return;
      if (!RelayPass(cursor, peer->Key, send)) waitForTxs(seen);
    }
  } catch (const std::exception& e) {
    const common::Error reason(e.what());
    Log().Error("Stopping peer for error in the relay", "peer", *peer, "error", reason);
    if (p2p::Switch* sw = sw_.load()) sw->StopPeerForError(peer, reason);
  }
}

}  // namespace mempool
