#include "engine/p2p/handshake.h"

#include <thread>

#include "engine/binary/codec.h"
#include "engine/binary/reflect.h"
#include "engine/common/clock.h"
#include "engine/logger/logger.h"

namespace p2p {

const common::Error ErrHandshakeTooLarge("Peer handshake record too large");

namespace {

const logger::Logger& plog() {
  static const logger::Logger l = logger::New("module", "p2p");
  return l;
}

// Passes reads through to the connection until limit bytes have come, then fails. The codec
// asks for exactly the bytes of the record (a length, then that many bytes, in pieces), so
// nothing after the record is taken from the stream.
class LimitedReader final : public common::Reader {
 public:
  LimitedReader(common::Reader& r, size_t limit) : r_(r), left_(limit) {}
  size_t Read(uint8_t* p, size_t len, common::Error& err) override {
    if (len == 0) return 0;
    if (left_ == 0) {
      err = ErrHandshakeTooLarge;
      return 0;
    }
    size_t n = r_.Read(p, std::min(len, left_), err);
    left_ -= n;
    return n;
  }

 private:
  common::Reader& r_;
  size_t left_;
};

}  // namespace

std::string nodeInfoString(const types::NodeInfo& i) {
  return "NodeInfo{Moniker:" + i.Moniker + " ChainID:" + i.ChainID + " Version:" + i.Version +
         " Host:" + i.Host + " P2PPort:" + std::to_string(i.P2PPort) +
         " RPCPort:" + std::to_string(i.RPCPort) + "}";
}

common::Error peerHandshake(const std::shared_ptr<TCPConn>& conn, const types::NodeInfo& ours,
                            types::NodeInfo& peerNodeInfo,
                            std::chrono::steady_clock::duration timeout) {
  conn->SetDeadline(common::GetClock().Now() + timeout);
  common::Bytes record = binary::BinaryBytes(ours);
  common::Error writeErr;
  // The write runs beside the read; the read stays on this thread.
  std::thread writer([&] { conn->Write(record.data(), record.size(), writeErr); });

  common::Error readErr;
  int64_t n = 0;
  LimitedReader limited(*conn, kMaxNodeInfoSize);
  types::NodeInfo theirs = binary::ReadBinary<types::NodeInfo>(limited, n, readErr);
  plog().Info("Peer handshake", "peerNodeInfo", nodeInfoString(theirs));
  writer.join();
  conn->SetDeadline(TCPConn::TimePoint::max());

  if (writeErr) return writeErr;
  if (readErr) return readErr;
  peerNodeInfo = std::move(theirs);
  return common::Error();
}

}  // namespace p2p
