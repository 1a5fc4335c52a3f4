// MConnection: one TCP stream to a peer carrying any number of logical channels.
//
// Each reactor declares its channels with a ChannelDescriptor. Outgoing messages (already in
// the codec's binary form) wait in their channel's send queue; the send thread cuts them into
// fragments of at most 1024 bytes and picks, fragment by fragment, the pending channel that
// has recently sent the fewest bytes for its priority. The receive thread reassembles
// fragments per channel and hands each whole message to onReceive. Both directions are held
// to a transfer rate (51200 B/s by default); a ping goes out after a silence of 120 s.
//
// Wire, after the handshake, in each direction: packets with one type byte, 0x01 ping, 0x02
// pong, 0x03 fragment = channel id (1 byte), EOF (1 byte: 0x01 on the last fragment of a
// message), the fragment's length as a Uvarint, the fragment's bytes.
//
// Stopping: Stop (idempotent, any thread, also from the connection's own threads and from
// inside onReceive) closes the socket, which ends both threads. The first failure met by
// either thread stops the connection and calls onError once; Stop never calls it. A failure
// thrown on either thread (inside onReceive too) is caught at the top of the thread and
// reported as a StackError text. The threads hold the connection alive until they end, and
// Join waits for them; until then a callback may still be running, also after Stop returns,
// so callbacks must not hold the connection's owner alive (capture a weak reference).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/p2p/flowrate.h"
#include "engine/p2p/net_address.h"
#include "engine/p2p/socket.h"

namespace p2p {

inline constexpr size_t kMaxMsgPacketSize = 1024;  // fragment payload
inline constexpr int kNumBatchMsgPackets = 10;     // fragments per rate check
inline constexpr size_t kMinReadBufferSize = 1024;
inline constexpr size_t kMinWriteBufferSize = 1024;
inline constexpr int64_t kDefaultSendRate = 51200;  // bytes per second
inline constexpr int64_t kDefaultRecvRate = 51200;
inline constexpr std::chrono::milliseconds kFlushThrottle{50};
inline constexpr std::chrono::seconds kPingInterval{120};
inline constexpr std::chrono::seconds kUpdateStats{2};
inline constexpr std::chrono::seconds kDefaultSendTimeout{10};
inline constexpr uint64_t kDefaultSendQueueCapacity = 1;
inline constexpr uint64_t kDefaultRecvBufferCapacity = 4096;
inline constexpr uint64_t kDefaultRecvMessageCapacity = 1 << 20;

inline constexpr uint8_t kPacketTypePing = 0x01;
inline constexpr uint8_t kPacketTypePong = 0x02;
inline constexpr uint8_t kPacketTypeMsg = 0x03;

struct ChannelDescriptor {
  uint8_t Id = 0;
  uint64_t Priority = 0;            // weight in the send scheduler; must be positive
  uint64_t SendQueueCapacity = 0;   // messages waiting to be sent; 0 means 1
  uint64_t RecvBufferCapacity = 0;  // room first reserved for reassembly; 0 means 4096
  // The largest message this node reassembles on the channel; a peer that sends a longer one
  // is stopped before the excess is read. Local only, never on the wire. 0 means 1 MiB.
  uint64_t RecvMessageCapacity = 0;

  // Replaces the zero capacities by their defaults, in place.
  void FillDefaults();
};

// One fragment as it travels.
struct msgPacket {
  uint8_t ChannelId = 0;
  uint8_t Eof = 0;  // 0x01 on the last fragment; any other value means not last
  common::Bytes Bytes;

  static constexpr std::string_view kTypeName = "p2p.msgPacket";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("ChannelId", &msgPacket::ChannelId),
                           binary::Field("EOF", &msgPacket::Eof),
                           binary::Field("Bytes", &msgPacket::Bytes));
  }
  // "MsgPacket{%X:%X}": channel id and fragment bytes in upper-case hex.
  std::string String() const;
};

// A message in the codec's binary form, shared by every queue it is placed in.
using MsgBytes = std::shared_ptr<const common::Bytes>;

// onReceive(channel id, message): one whole message, on the receive thread.
using receiveCbFunc = std::function<void(uint8_t chId, common::Bytes msgBytes)>;
// onError(reason): at most once, after the connection has stopped, on the failing thread.
using errorCbFunc = std::function<void(const common::Error& reason)>;

// Tunables; the defaults are the protocol's. Tests shorten the periods.
struct MConnConfig {
  using Duration = std::chrono::steady_clock::duration;
  int64_t SendRate = kDefaultSendRate;  // < 1 lifts the limit
  int64_t RecvRate = kDefaultRecvRate;
  Duration PingInterval = kPingInterval;
  Duration FlushThrottle = kFlushThrottle;
  Duration UpdateStats = kUpdateStats;
  Duration SendTimeout = kDefaultSendTimeout;
};

// recentlySent after one decay step: halved in double precision, truncated toward zero.
int64_t DecayRecentlySent(int64_t recentlySent);

class MConnection : public std::enable_shared_from_this<MConnection> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Use NewMConnection.
  struct Token {};
  MConnection(Token, std::shared_ptr<TCPConn> conn, std::vector<ChannelDescriptor> chDescs,
              receiveCbFunc onReceive, errorCbFunc onError, const MConnConfig& cfg);
  ~MConnection();
  MConnection(const MConnection&) = delete;
  MConnection& operator=(const MConnection&) = delete;

  // Starts the send and receive threads once; later calls do nothing.
  void Start();
  // Stops once: closes the socket, wakes every waiting Send; later calls do nothing. Never
  // calls onError. Any thread.
  void Stop();
  // Waits until both threads have ended. REQUIRES: not called on either of them (there it
  // returns at once).
  void Join();

  bool IsStarted() const { return started_.load() != 0; }
  bool IsStopped() const { return stopped_.load() != 0; }

  // Queues msg's binary form on channel chId, waiting up to the send timeout (10 s) for
  // room. False when stopped, the channel is unknown, or no room came in time.
  template <class T>
  bool Send(uint8_t chId, const T& msg) {
    if (IsStopped()) return false;
    return SendBytes(chId, std::make_shared<const common::Bytes>(binary::BinaryBytes(msg)));
  }
  // As Send, but only if there is room now.
  template <class T>
  bool TrySend(uint8_t chId, const T& msg) {
    if (IsStopped()) return false;
    return TrySendBytes(chId, std::make_shared<const common::Bytes>(binary::BinaryBytes(msg)));
  }
  // The same with a message already in binary form. REQUIRES: msg not null.
  bool SendBytes(uint8_t chId, MsgBytes msg);
  bool TrySendBytes(uint8_t chId, MsgBytes msg);
  // True when the channel has no message queued or being cut; false when stopped or unknown.
  bool CanSend(uint8_t chId) const;

  // Bytes per second; < 1 lifts the limit. Any thread.
  void SetSendRate(int64_t rate) { sendRate_.store(rate); }
  void SetRecvRate(int64_t rate) { recvRate_.store(rate); }

  struct ChannelStatus {
    uint8_t ID = 0;
    uint64_t SendQueueCapacity = 0;
    uint32_t SendQueueSize = 0;
    uint64_t Priority = 0;
    int64_t RecentlySent = 0;
  };
  struct ConnectionStatus {
    RateMonitor::Status SendMonitor;
    RateMonitor::Status RecvMonitor;
    std::vector<ChannelStatus> Channels;
  };
  ConnectionStatus Status() const;

  // "MConn{%v}" with the remote address.
  std::string String() const;

  const NetAddress LocalAddress;
  const NetAddress RemoteAddress;

 private:
  struct Channel {
    Channel(MConnection* conn, ChannelDescriptor desc);
    MConnection* conn;
    ChannelDescriptor desc;
    uint8_t id;
    common::Channel<MsgBytes> sendQueue;
    std::atomic<uint32_t> sendQueueSize{0};
    common::Bytes recving;  // receive thread only
    MsgBytes sending;       // send thread only; with sendingPos, the unsent rest
    size_t sendingPos = 0;
    uint64_t priority;
    std::atomic<int64_t> recentlySent{0};  // written by the send thread only
  };

  void sendRoutine();
  void recvRoutine();
  // Runs a thread body, turning anything it throws into a stop for error.
  void runGuarded(void (MConnection::*body)());
  void stopForError(const common::Error& reason);

  bool queue(uint8_t chId, MsgBytes msg, bool wait);
  bool sendSomeMsgPackets();  // true: more to send
  bool sendMsgPacket();       // true: a packet was written
  bool isSendPending(Channel& ch);
  bool recvMsgPacket();  // false: the connection failed
  void flush();
  common::Error writePingPong(uint8_t type);
  Channel* channel(uint8_t id) const;

  std::shared_ptr<TCPConn> conn_;
  BufferedReader bufReader_;
  BufferedWriter bufWriter_;
  mutable RateMonitor sendMonitor_;
  mutable RateMonitor recvMonitor_;
  std::atomic<int64_t> sendRate_;
  std::atomic<int64_t> recvRate_;
  const MConnConfig cfg_;

  common::Channel<common::Empty> send_{1};  // wake-up: some channel has something to send
  common::Channel<common::Empty> quit_{0};  // closed by Stop
  common::Channel<common::Empty> pong_{0};  // receive thread asks the send thread to pong

  // The next ping is due at this instant (nanoseconds of the clock's epoch); every packet
  // received moves it a full interval ahead, which costs the receive thread one store.
  std::atomic<int64_t> pingDeadline_{0};
  // When written bytes must be flushed at the latest; send thread only.
  std::optional<std::chrono::steady_clock::time_point> flushAt_;

  std::vector<std::unique_ptr<Channel>> channels_;
  Channel* channelsIdx_[256] = {};

  receiveCbFunc onReceive_;
  errorCbFunc onError_;

  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  std::atomic<uint32_t> errored_{0};

  std::mutex threadsMu_;  // guards the thread handles
  std::thread sendThread_, recvThread_;
};

// A new, not started connection over conn with one channel per descriptor, in order.
// A descriptor with Priority 0 aborts: "Channel default priority must be a postive integer".
std::shared_ptr<MConnection> NewMConnection(std::shared_ptr<TCPConn> conn,
                                            std::vector<ChannelDescriptor> chDescs,
                                            receiveCbFunc onReceive, errorCbFunc onError,
                                            const MConnConfig& cfg = MConnConfig());

}  // namespace p2p
