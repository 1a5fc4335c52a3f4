/*
 * Multiplexes prioritised message channels over one TCP stream, with one thread writing and one
 * reading. Callers' messages pass from queue() into a per-channel queue, and a one-slot wake-up
 * channel rouses the send loop, which cuts them into fragments and also writes pings, pongs and
 * delayed flushes. The receive loop rebuilds messages per channel, runs the receive callback
 * itself, and passes pong requests to the send loop, so the socket has a single writer. The
 * threads share atomics and channels, while the buffers and half-cut messages belong to one thread
 * each. Start may run once, and closing quit_ and the socket ends both loops.
 */
#include "engine/p2p/connection.h"

#include <algorithm>
#include <cfloat>

#include "engine/binary/primitives.h"
#include "engine/common/clock.h"
#include "engine/logger/logger.h"
#include "engine/p2p/stack_error.h"

namespace p2p {

namespace {

const logger::Logger& plog() {
  static const logger::Logger l = logger::New("module", "p2p");
  return l;
}

using TimePoint = std::chrono::steady_clock::time_point;

// Time points are stored as raw tick counts so that pingDeadline_ can be a plain atomic integer;
// fromRep is the exact inverse.
int64_t rep(TimePoint t) { return t.time_since_epoch().count(); }
TimePoint fromRep(int64_t r) { return TimePoint(TimePoint::duration(r)); }

// Reassembly grows by at most this much before the bytes are there, so a fragment that
// announces a large length costs memory only as it arrives.
constexpr size_t kRecvChunk = 64 * 1024;

// Works on its own copy and throws from inside the Channel initializer list, so a zero priority
// never reaches the division in sendMsgPacket.
ChannelDescriptor checkedDescriptor(ChannelDescriptor desc) {
  desc.FillDefaults();
  if (desc.Priority == 0) throw common::Panic("Channel default priority must be a postive integer");
  return desc;
}

}  // namespace

void ChannelDescriptor::FillDefaults() {
  if (SendQueueCapacity == 0) SendQueueCapacity = kDefaultSendQueueCapacity;
  if (RecvBufferCapacity == 0) RecvBufferCapacity = kDefaultRecvBufferCapacity;
  if (RecvMessageCapacity == 0) RecvMessageCapacity = kDefaultRecvMessageCapacity;
}

std::string msgPacket::String() const {
  return common::Fmt("MsgPacket{%X:%s}", ChannelId, common::HexUpper(Bytes).c_str());
}

// An idle channel decays all the way to zero: 1001 gives 500, and 1 gives 0.
int64_t DecayRecentlySent(int64_t recentlySent) {
  return static_cast<int64_t>(static_cast<double>(recentlySent) * 0.5);
}

// desc is declared before id, sendQueue and priority, so their initializers read the descriptor
// with its defaults already filled in. Moving desc below them in the struct would break that.
MConnection::Channel::Channel(MConnection* c, ChannelDescriptor d)
    : conn(c),
      desc(checkedDescriptor(d)),
      id(desc.Id),
      sendQueue(desc.SendQueueCapacity),
      priority(desc.Priority) {
  recving.reserve(desc.RecvBufferCapacity);
}

// The object must be owned by a shared_ptr because Start calls shared_from_this.
std::shared_ptr<MConnection> NewMConnection(std::shared_ptr<TCPConn> conn,
                                            std::vector<ChannelDescriptor> chDescs,
                                            receiveCbFunc onReceive, errorCbFunc onError,
                                            const MConnConfig& cfg) {
  return std::make_shared<MConnection>(MConnection::Token{}, std::move(conn), std::move(chDescs),
                                       std::move(onReceive), std::move(onError), cfg);
}

// Member order matters here: both addresses are read from the parameter before conn_ takes it
// over, and the reader and writer are then built on conn_, not on the moved-from parameter.
MConnection::MConnection(Token, std::shared_ptr<TCPConn> conn,
                         std::vector<ChannelDescriptor> chDescs, receiveCbFunc onReceive,
                         errorCbFunc onError, const MConnConfig& cfg)
    : LocalAddress(NewNetAddress(conn->LocalAddr())),
      RemoteAddress(NewNetAddress(conn->RemoteAddr())),
      conn_(std::move(conn)),
      bufReader_(*conn_, kMinReadBufferSize),
      bufWriter_(*conn_, kMinWriteBufferSize),
      sendRate_(cfg.SendRate),
      recvRate_(cfg.RecvRate),
      cfg_(cfg),
      onReceive_(std::move(onReceive)),
      onError_(std::move(onError)) {
  channels_.reserve(chDescs.size());
  for (const ChannelDescriptor& d : chDescs) {
    channels_.push_back(std::make_unique<Channel>(this, d));
    // The index keeps raw pointers. They stay valid because each Channel has its own heap
    // allocation and channels_ is not changed after construction.
    channelsIdx_[d.Id] = channels_.back().get();
  }
}

MConnection::~MConnection() {
  conn_->Close();
  // Both threads hold a reference until their last step, so they are ending now; the one
  // that dropped the last reference is this thread itself and cannot join itself.
  std::lock_guard<std::mutex> lock(threadsMu_);
  for (std::thread* t : {&sendThread_, &recvThread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void MConnection::Start() {
  uint32_t expected = 0;
  if (!started_.compare_exchange_strong(expected, 1)) return;
  plog().Debug("Starting MConnection", "connection", *this);
  // Set before the threads exist; a deadline still at zero would look long overdue to sendRoutine
  // and cause a ping at once.
  pingDeadline_.store(rep(common::GetClock().Now() + cfg_.PingInterval));
  std::shared_ptr<MConnection> self = shared_from_this();
  // Declared after self, so the mutex is released before self lets go of its reference to the
  // object that contains it.
  std::lock_guard<std::mutex> lock(threadsMu_);
  sendThread_ = std::thread([self] { self->runGuarded(&MConnection::sendRoutine); });
  recvThread_ = std::thread([self] { self->runGuarded(&MConnection::recvRoutine); });
}

// The exchange lets one caller through. Closing quit_ wakes the send loop, the rate waits and a
// pending pong request; closing the socket ends reads and writes in progress.
void MConnection::Stop() {
  uint32_t expected = 0;
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  plog().Debug("Stopping MConnection", "connection", *this);
  quit_.Close();
  conn_->Close();
  // Callers waiting for room give up now rather than at their timeout.
  for (auto& ch : channels_) ch->sendQueue.Close();
}

void MConnection::Join() {
  std::lock_guard<std::mutex> lock(threadsMu_);
  auto self = std::this_thread::get_id();
  // A thread cannot join itself, so this test has to come before either join. Handles that were
  // never started or are already joined are not joinable, which makes Join before Start or a
  // second Join harmless.
  if (sendThread_.get_id() == self || recvThread_.get_id() == self) return;
  if (sendThread_.joinable()) sendThread_.join();
  if (recvThread_.joinable()) recvThread_.join();
}

// An exception leaving a std::thread body would terminate the process. The inner try blocks are
// there because the onError callback, called through stopForError, may throw as well.
void MConnection::runGuarded(void (MConnection::*body)()) {
  try {
    (this->*body)();
  } catch (const std::exception& e) {
    common::Error reason = NewStackError(e.what()).ToError();
    try {
      stopForError(reason);
    } catch (const std::exception& e2) {
      plog().Error("onError failed", "connection", *this, "error", std::string_view(e2.what()));
    }
  } catch (...) {
    common::Error reason = NewStackError("unknown failure").ToError();
    try {
      stopForError(reason);
    } catch (...) {
      plog().Error("onError failed", "connection", *this);
    }
  }
}

// Stops first, so the callback sees a stopped connection. errored_ then picks one winner when both
// threads fail together.
void MConnection::stopForError(const common::Error& reason) {
  Stop();
  uint32_t expected = 0;
  if (errored_.compare_exchange_strong(expected, 1) && onError_) onError_(reason);
}

// A uint8_t cannot exceed the 256 entries, so no range check is needed; ids without a descriptor
// give null.
MConnection::Channel* MConnection::channel(uint8_t id) const { return channelsIdx_[id]; }

bool MConnection::SendBytes(uint8_t chId, MsgBytes msg) {
  return queue(chId, std::move(msg), true);
}

bool MConnection::TrySendBytes(uint8_t chId, MsgBytes msg) {
  return queue(chId, std::move(msg), false);
}

bool MConnection::queue(uint8_t chId, MsgBytes msg, bool wait) {
  if (IsStopped()) return false;
  plog().Debug(wait ? "Send" : "TrySend", "channel", chId, "connection", *this, "msg",
               common::ByteSpan(*msg));
  Channel* ch = channel(chId);
  if (ch == nullptr) {
    plog().Error(common::Fmt("Cannot send bytes, unknown channel %X", chId));
    return false;
  }
  // Counted before it is queued, so the send thread never sees the count below the queue.
  ch->sendQueueSize.fetch_add(1);
  bool ok = wait ? ch->sendQueue.SendFor(msg, cfg_.SendTimeout) : ch->sendQueue.TrySend(msg);
  if (!ok) {
    ch->sendQueueSize.fetch_sub(1);
    if (wait) {
      plog().Warn("Send failed", "channel", chId, "connection", *this, "msg",
                  common::ByteSpan(*msg));
    }
    return false;
  }
  // send_ holds one token. If this fails, a wake-up is already pending and will cover this message
  // too, so the result can be ignored.
  send_.TrySend(common::Empty{});
  return true;
}

bool MConnection::CanSend(uint8_t chId) const {
  if (IsStopped()) return false;
  Channel* ch = channel(chId);
  if (ch == nullptr) {
    plog().Error(common::Fmt("Unknown channel %X", chId));
    return false;
  }
  // The count drops only when a message's last fragment is cut, so a half-sent message still makes
  // this false. The answer is a snapshot that another sender can outdate at once.
  return ch->sendQueueSize.load() < 1;
}

std::string MConnection::String() const { return "MConn{" + RemoteAddress.String() + "}"; }

// Takes no common lock, so the figures may stem from slightly different moments. SendQueueSize can
// exceed the capacity: with capacity 1, one message being cut, one queued and one caller waiting
// for room give 3.
MConnection::ConnectionStatus MConnection::Status() const {
  ConnectionStatus s;
  s.SendMonitor = sendMonitor_.GetStatus();
  s.RecvMonitor = recvMonitor_.GetStatus();
  for (const auto& ch : channels_) {
    s.Channels.push_back(ChannelStatus{ch->id, ch->desc.SendQueueCapacity, ch->sendQueueSize.load(),
                                       ch->priority,
                                       ch->recentlySent.load(std::memory_order_relaxed)});
  }
  return s;
}

// ---- send side ----

void MConnection::flush() {
  // Cleared so that the next packet written sets a fresh deadline.
  flushAt_.reset();
  if (common::Error err = bufWriter_.Flush()) {
    plog().Warn("MConnection flush failed", "error", err);
  }
}

// Flushes at once instead of waiting for the throttle, which also carries out any fragments still
// buffered.
common::Error MConnection::writePingPong(uint8_t type) {
  int64_t n = 0;
  common::Error err;
  binary::WriteByte(type, bufWriter_, n, err);
  sendMonitor_.Update(n);
  flush();
  return err;
}

void MConnection::sendRoutine() {
  common::Clock& clock = common::GetClock();
  TimePoint nextStats = clock.Now() + cfg_.UpdateStats;
  for (;;) {
    // Sleeps until the earliest of ping, decay and flush. A packet received meanwhile moves the
    // ping deadline on; the loop then wakes early, finds the ping not due and goes back to
    // waiting.
    TimePoint wake = std::min(fromRep(pingDeadline_.load()), nextStats);
    if (flushAt_) wake = std::min(wake, *flushAt_);
    std::optional<common::Empty> pong, more;
    int which =
        common::SelectUntil({quit_.RecvCase(), pong_.RecvCase(&pong), send_.RecvCase(&more)}, wake);
    common::Error err;
    if (which == 0) return;
    // The value is tested as well, so that recvRoutine closing pong_ at its end is not taken for a
    // request.
    if (which == 1 && pong) {
      plog().Debug("Send Pong");
      err = writePingPong(kPacketTypePong);
    }
    if (which == 2 && sendSomeMsgPackets()) {
      // Come back for the next batch after any other event that is waiting.
      send_.TrySend(common::Empty{});
    }

    // Read after the work above, since sendSomeMsgPackets may have waited a long time for the
    // rate.
    TimePoint now = clock.Now();
    if (flushAt_ && now >= *flushAt_) flush();
    if (now >= nextStats) {
      for (auto& ch : channels_) {
        ch->recentlySent.store(DecayRecentlySent(ch->recentlySent.load(std::memory_order_relaxed)),
                               std::memory_order_relaxed);
      }
      // Adding the period keeps a steady beat. If the loop was held up, missed beats are dropped,
      // not caught up: with a 2 s period, a beat due at 10 s but handled at 15 s decays once and
      // sets the next to 17 s.
      nextStats += cfg_.UpdateStats;
      if (nextStats <= now) nextStats = now + cfg_.UpdateStats;
    }
    int64_t pingAt = pingDeadline_.load();
    if (!err && now >= fromRep(pingAt)) {
      plog().Debug("Send Ping");
      err = writePingPong(kPacketTypePing);
      // Again a full interval later while the silence lasts; a packet received meanwhile has
      // already moved the deadline and wins.
      pingDeadline_.compare_exchange_strong(pingAt, rep(now + cfg_.PingInterval));
    }

    // sendMsgPacket reports its own write errors through stopForError, so they surface here as a
    // stopped connection and not in err.
    if (IsStopped()) return;
    if (err) {
      plog().Warn("Connection failed @ sendRoutine", "connection", *this, "error", err);
      stopForError(err);
      return;
    }
  }
}

bool MConnection::sendSomeMsgPackets() {
  // One rate check per batch; the bytes granted are not used, the check is only the wait.
  // What is buffered goes out before waiting, so a rate-bound sender does not also hold
  // back the tail of its last batch.
  const int64_t want = static_cast<int64_t>(kMaxMsgPacketSize);
  // The first call only asks; zero means nothing may be sent yet, and the second call waits until
  // quit_ ends it or the rate allows more. One grant admits a whole batch, up to 10 fragments of
  // 1024 bytes plus 6 header bytes, or 10300 bytes.
  if (sendMonitor_.Limit(want, sendRate_.load(), false) == 0) {
    flush();
    sendMonitor_.Limit(want, sendRate_.load(), true, &quit_);
  }
  for (int i = 0; i < kNumBatchMsgPackets; ++i) {
    if (!sendMsgPacket()) return false;
  }
  // A full batch reports more work even if it emptied the queues; the next call then finds nothing
  // and returns false.
  return true;
}

// Moves the next message from the queue into ch.sending when none is being cut, so messages on a
// channel keep their order. The pointer is tested, not the size, so an empty message counts as
// pending.
bool MConnection::isSendPending(Channel& ch) {
  if (ch.sending) return true;
  // Nothing counted means nothing queued: skip the queue's lock.
  if (ch.sendQueueSize.load(std::memory_order_acquire) == 0) return false;
  std::optional<MsgBytes> next = ch.sendQueue.TryReceive();
  // The count can run ahead of the queue while a sender is between counting and queuing. Nothing
  // is lost, as that sender posts to send_ once its message is in.
  if (!next) return false;
  ch.sending = std::move(*next);
  ch.sendingPos = 0;
  return true;
}

bool MConnection::sendMsgPacket() {
  if (IsStopped()) return false;
  Channel* best = nullptr;
  float leastRatio = FLT_MAX;
  for (auto& ch : channels_) {
    if (!isSendPending(*ch)) continue;
    // The lowest ratio of recent bytes to priority wins: 5000 bytes at priority 5 (1000) goes
    // before 2000 bytes at priority 1 (2000). The strict comparison below leaves ties to the
    // channel declared first.
    float ratio = static_cast<float>(ch->recentlySent.load(std::memory_order_relaxed)) /
                  static_cast<float>(ch->priority);
    if (ratio < leastRatio) {
      leastRatio = ratio;
      best = ch.get();
    }
  }
  if (best == nullptr) return false;

  // Cut the next fragment.
  const common::Bytes& msg = *best->sending;
  size_t rest = msg.size() - best->sendingPos;
  size_t len = std::min(rest, kMaxMsgPacketSize);
  const uint8_t* data = msg.data() + best->sendingPos;
  // A message of 1024 bytes is one final fragment, 1500 bytes become 1024 and then a final 476,
  // and an empty message still sends one final fragment of length 0.
  uint8_t eof = rest <= kMaxMsgPacketSize ? 0x01 : 0x00;

  uint8_t header[3 + 1 + 8];
  size_t h = 0;
  header[h++] = kPacketTypeMsg;
  header[h++] = best->id;
  header[h++] = eof;
  // The length is a count byte followed by that many big-endian bytes: 476 is written as 02 01 DC,
  // and 0 as the single byte 00.
  int size = binary::UvarintSize(len);
  header[h++] = static_cast<uint8_t>(size);
  for (int k = size - 1; k >= 0; --k) header[h++] = static_cast<uint8_t>(len >> (8 * k));
  int64_t n = 0;
  common::Error err;
  binary::WriteTo(header, h, bufWriter_, n, err);
  binary::WriteTo(data, len, bufWriter_, n, err);

  // The message stays alive through best->sending until the write is done.
  if (eof == 0x01) {
    best->sending.reset();
    best->sendingPos = 0;
    best->sendQueueSize.fetch_sub(1);
  } else {
    best->sendingPos += len;
  }
  if (err) {
    plog().Warn("Failed to write msgPacket", "error", err);
    stopForError(err);
    return false;
  }
  // A separate load and store suffice because this thread is the only writer. n includes the
  // header, so a 995-byte payload counts as 1001.
  best->recentlySent.store(best->recentlySent.load(std::memory_order_relaxed) + n,
                           std::memory_order_relaxed);
  sendMonitor_.Update(n);
  // Set only by the first unflushed packet; later ones must not push the deadline back, or steady
  // small traffic could delay the flush indefinitely.
  if (!flushAt_) flushAt_ = common::GetClock().Now() + cfg_.FlushThrottle;
  return true;
}

// ---- receive side ----

void MConnection::recvRoutine() {
  // Each round waits for the receive rate before it reads a packet, so a peer that sends too fast
  // is held back by TCP flow control.
  common::Clock& clock = common::GetClock();
  for (;;) {
    recvMonitor_.Limit(static_cast<int64_t>(kMaxMsgPacketSize), recvRate_.load(), true, &quit_);
    int64_t n = 0;
    common::Error err;
    uint8_t pktType = binary::ReadByte(bufReader_, n, err);
    recvMonitor_.Update(n);
    if (err) {
      // After Stop, a read error is just the closed socket, so it ends the loop without a report.
      if (!IsStopped()) {
        plog().Warn("Connection failed @ recvRoutine (reading byte)", "connection", *this, "error",
                    err);
        stopForError(err);
      }
      break;
    }
    bool ok = true;
    switch (pktType) {
      case kPacketTypePing: {
        plog().Debug("Receive Ping");
        // Gives up once the connection stops: the send thread may have ended already.
        common::Empty v;
        // pong_ has no buffer, so reading pauses until the send thread takes the request. Each
        // ping thus gets its own pong and requests cannot pile up.
        common::Select({quit_.RecvCase(), pong_.SendCase(&v)});
        break;
      }
      case kPacketTypePong:
        plog().Debug("Receive Pong");
        break;
      case kPacketTypeMsg:
        ok = recvMsgPacket();
        break;
      default:
        // Throws; runGuarded turns it into a stop with an error. An unknown channel in
        // recvMsgPacket takes the same route.
        common::Panicf("Unknown message type %X", pktType);
    }
    if (!ok) break;
    pingDeadline_.store(rep(clock.Now() + cfg_.PingInterval), std::memory_order_relaxed);
  }
  pong_.Close();
}

bool MConnection::recvMsgPacket() {
  auto failed = [this](const common::Error& err) {
    if (!IsStopped()) {
      plog().Warn("Connection failed @ recvRoutine", "connection", *this, "error", err);
      stopForError(err);
    }
    return false;
  };
  int64_t n = 0;
  common::Error err;
  uint8_t chId = binary::ReadByte(bufReader_, n, err);
  uint8_t eof = binary::ReadByte(bufReader_, n, err);
  uint64_t len = binary::ReadUvarint(bufReader_, n, err);
  recvMonitor_.Update(n);
  // One check covers the three reads above, before any of their results is used.
  if (err) return failed(err);
  Channel* ch = channel(chId);
  if (ch == nullptr) common::Panicf("Unknown channel %X", chId);
  // Refused before a byte of it is read: the bound is the most one message may hold.
  uint64_t room = ch->desc.RecvMessageCapacity -
                  std::min<uint64_t>(ch->recving.size(), ch->desc.RecvMessageCapacity);
  // With a bound of 3000 and 2000 bytes held, 1000 more fit exactly; with 3000 held, even 1 more
  // is refused. The std::min above keeps the unsigned subtraction from wrapping.
  if (len > room) {
    return failed(common::Errorf("Message on channel %X exceeds %llu bytes", chId,
                                 static_cast<unsigned long long>(ch->desc.RecvMessageCapacity)));
  }
  size_t left = static_cast<size_t>(len);
  while (left > 0) {
    // A 150000-byte fragment is read as 65536, 65536 and 18928 bytes, with the buffer growing
    // before each read.
    size_t k = std::min(left, kRecvChunk);
    size_t at = ch->recving.size();
    ch->recving.resize(at + k);
    n = 0;
    binary::ReadFull(ch->recving.data() + at, k, bufReader_, n, err);
    recvMonitor_.Update(n);
    if (err) return failed(err);
    left -= k;
  }
  if (eof == 0x01) {
    // The buffer is moved out and replaced before the callback, so the next message starts empty.
    // The callback runs on this thread, and nothing more is read until it returns.
    common::Bytes msg = std::move(ch->recving);
    ch->recving = common::Bytes();
    ch->recving.reserve(kDefaultRecvBufferCapacity);
    if (onReceive_) onReceive_(chId, std::move(msg));
  }
  return true;
}

}  // namespace p2p
