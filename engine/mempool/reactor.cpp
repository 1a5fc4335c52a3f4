#include "engine/mempool/reactor.h"

#include <utility>

#include "engine/binary/codec.h"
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

MempoolReactor::MempoolReactor(std::shared_ptr<mempool::Mempool> pool) : Mempool(std::move(pool)) {
  if (!Mempool) throw common::Panic("MempoolReactor without a pool");
}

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
}

std::vector<p2p::ChannelDescriptor> MempoolReactor::GetChannels() {
  p2p::ChannelDescriptor ch;
  ch.Id = MempoolChannel;
  ch.Priority = 5;
  return {ch};
}

common::Error MempoolReactor::BroadcastTx(std::shared_ptr<types::Tx> tx) {
  if (common::Error err = Mempool->AddTx(tx)) return err;
  if (p2p::Switch* sw = sw_.load()) {
    TxMessage msg;
    msg.Tx = std::move(tx);
    sw->Broadcast(MempoolChannel, msg);
  }
  return common::Error();
}

}  // namespace mempool
