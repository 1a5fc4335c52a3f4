// Helpers of the switch tests: a recording reactor, switches on loopback, raw probes bound to
// a source address of their own, and a capture of the log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/clock.h"
#include "engine/logger/format.h"
#include "engine/logger/logger.h"
#include "engine/p2p/handshake.h"
#include "engine/p2p/listener.h"
#include "engine/p2p/peer.h"
#include "engine/p2p/switch.h"

namespace p2p::testing {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

// Polls pred every 5 ms (process clock) until it holds or timeout passes.
inline bool Eventually(const std::function<bool()>& pred, Duration timeout = 5s) {
  auto& clock = common::GetClock();
  auto deadline = clock.Now() + timeout;
  while (!pred()) {
    // Asks once more at the deadline, so a condition that came true during the last sleep still
    // counts.
    if (clock.Now() >= deadline) return pred();
    clock.SleepFor(5ms);
  }
  return true;
}

inline common::Bytes B(std::string_view s) { return common::Bytes(s.begin(), s.end()); }
inline std::string S(const common::Bytes& b) { return std::string(b.begin(), b.end()); }
// The body is shared and const: the test can drop its handle, and no holder can alter the bytes.
inline MsgBytes M(std::string_view s) { return std::make_shared<const common::Bytes>(B(s)); }

// The defaults agree on chain and version, so two nodes built from them accept each other; a test
// overrides one value to provoke a refusal.
inline types::NodeInfo Info(std::string moniker, std::string chain = "test_chain",
                            std::string version = "0.3.0") {
  types::NodeInfo i;
  i.Moniker = std::move(moniker);
  i.ChainID = std::move(chain);
  i.Version = std::move(version);
  // Host and port are the same for each caller and do not follow the real listener, so tests take
  // addresses from Node::Addr instead.
  i.Host = "127.0.0.1";
  i.P2PPort = 46656;
  return i;
}

// Records what the switch tells it. A message "boom" makes Receive throw; HoldAddPeer makes
// AddPeer wait until Release.
class TestReactor : public BaseReactor {
 public:
  struct Msg {
    uint8_t ch;
    std::string peer;
    std::string body;
  };

  explicit TestReactor(std::vector<ChannelDescriptor> chs) : chs_(std::move(chs)) {}

  std::vector<ChannelDescriptor> GetChannels() override { return chs_; }
  void Start(Switch* sw) override {
    BaseReactor::Start(sw);
    started = true;
  }
  void Stop() override { stopped = true; }

  void AddPeer(const std::shared_ptr<Peer>& peer) override {
    {
      // Each call leaves two entries, "add" on entry and "added" at the end, so a test can tell a
      // peer being added from one that is done. The wait gives up mu_, so other callbacks and the
      // getters still work while AddPeer is held.
      std::unique_lock<std::mutex> lock(mu_);
      log_.push_back("add " + peer->Key);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    // Runs with mu_ released, so the hook may call this reactor's own getters, which lock it.
    if (onAddPeer) onAddPeer(peer);
    std::scoped_lock lock(mu_);
    log_.push_back("added " + peer->Key);
    cv_.notify_all();
  }
  void RemovePeer(const std::shared_ptr<Peer>& peer, const common::Error& reason) override {
    std::scoped_lock lock(mu_);
    log_.push_back("remove " + peer->Key);
    removals_[peer->Key].push_back(reason);
    cv_.notify_all();
  }
  void Receive(uint8_t chId, const std::shared_ptr<Peer>& peer,
               const common::Bytes& msgBytes) override {
    // Throws before anything is recorded: a "boom" message shows up neither in Msgs nor in the
    // log.
    if (S(msgBytes) == "boom") throw common::Panic("boom");
    std::scoped_lock lock(mu_);
    log_.push_back("recv " + peer->Key);
    msgs_.push_back(Msg{chId, peer->Key, S(msgBytes)});
    cv_.notify_all();
  }

  // Takes effect for AddPeer calls that have not yet passed their wait; one that is past it
  // finishes as usual.
  void HoldAddPeer() {
    std::scoped_lock lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::scoped_lock lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  std::vector<std::string> Log() const {
    std::scoped_lock lock(mu_);
    return log_;
  }
  std::vector<Msg> Msgs() const {
    std::scoped_lock lock(mu_);
    return msgs_;
  }
  std::vector<common::Error> Removals(const std::string& key) const {
    std::scoped_lock lock(mu_);
    auto it = removals_.find(key);
    // A key that was not removed gives an empty vector, so check the size before indexing. The
    // reasons are in order of arrival.
    return it == removals_.end() ? std::vector<common::Error>{} : it->second;
  }
  size_t Count(const std::string& entry) const {
    std::scoped_lock lock(mu_);
    size_t n = 0;
    for (const auto& e : log_) n += e == entry ? 1 : 0;
    return n;
  }
  bool HasMsg(uint8_t ch, const std::string& peer, const std::string& body) const {
    std::scoped_lock lock(mu_);
    for (const auto& m : msgs_) {
      if (m.ch == ch && m.peer == peer && m.body == body) return true;
    }
    return false;
  }
  // Waits (real time, on the condition) until pred holds on the log.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               Duration timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    // pred runs with mu_ held and must look just at the log it is given; calling Count or HasMsg
    // from it would lock the same mutex twice.
    return common::GetClock().WaitUntil(cv_, lock, common::GetClock().Now() + timeout,
                                        [&] { return pred(log_); });
  }
  // Matches the whole entry and also accepts one logged earlier, so it returns at once if the
  // event has already happened. To wait for a repeat, poll Count instead.
  bool WaitForEntry(const std::string& entry, Duration timeout = 5s) {
    return WaitFor(
        [&](const std::vector<std::string>& log) {
          for (const auto& e : log) {
            if (e == entry) return true;
          }
          return false;
        },
        timeout);
  }

  // Read without the lock, so set it before a peer can arrive.
  std::function<void(const std::shared_ptr<Peer>&)> onAddPeer;
  std::atomic<bool> started{false}, stopped{false};

 private:
  std::vector<ChannelDescriptor> chs_;
  // Guards hold_, log_, msgs_ and removals_, which are written from the switch's callbacks and
  // read by the test.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<std::string> log_;
  std::vector<Msg> msgs_;
  std::map<std::string, std::vector<common::Error>> removals_;
};

// The arguments after the id are priority, send queue length and receive capacity: Ch(0x20, 5, 1)
// is channel 0x20 with room for one queued message.
inline ChannelDescriptor Ch(uint8_t id, uint64_t priority = 5, uint64_t queue = 10,
                            uint64_t recvCapacity = 0) {
  ChannelDescriptor d;
  d.Id = id;
  d.Priority = priority;
  d.SendQueueCapacity = queue;
  d.RecvMessageCapacity = recvCapacity;
  return d;
}

// A switch with one TestReactor ("TEST") listening on host:0 (a loopback address).
struct Node {
  std::unique_ptr<Switch> sw;
  // Shared with the switch, so the test can read the records here while the switch calls the same
  // object.
  std::shared_ptr<TestReactor> reactor;
  std::shared_ptr<Listener> listener;

  explicit Node(const std::string& host = "127.0.0.1", types::NodeInfo info = Info("node"),
                std::vector<ChannelDescriptor> chs = {Ch(0x20), Ch(0x21)},
                SwitchConfig cfg = SwitchConfig(), bool start = true)
      : sw(NewSwitch()), reactor(std::make_shared<TestReactor>(std::move(chs))) {
    // Config, node info, reactor and listener are all in place before Start. With start false the
    // caller can add more and must call Start itself.
    sw->SetConfig(cfg);
    sw->SetNodeInfo(std::move(info));
    sw->AddReactor("TEST", reactor);
    // Port 0 lets the kernel pick a free port, so tests can run side by side; Addr reads back the
    // one chosen.
    listener = NewDefaultListener("tcp", host + ":0", false, UPNPDiscovery{});
    sw->AddListener(listener);
    if (start) sw->Start();
  }
  // Runs even when the test has already stopped the switch, and so depends on a second Stop doing
  // nothing.
  ~Node() { sw->Stop(); }

  // Where the listener accepts.
  NetAddress Addr() const {
    // The cast to a reference throws std::bad_cast if the listener is of another type, instead of
    // giving a null pointer.
    return NewNetAddress(dynamic_cast<DefaultListener&>(*listener).NetListener()->Addr());
  }
  SockAddr SockAddress() const { return Addr().ToSockAddr(); }
  std::shared_ptr<Peer> Get(const std::string& key) const { return sw->Peers()->Get(key); }
};

// A raw TCP client bound to 127.0.0.n, so the switch sees it as a host of its own.
struct Probe {
  std::shared_ptr<TCPConn> conn;
  std::string key;

  Probe(const SockAddr& to, int n) : key("127.0.0." + std::to_string(n)) {
    common::Error err;
    common::Bytes ip = {127, 0, 0, static_cast<uint8_t>(n)};
    SockAddr local = SockAddr::FromIPPort(ip, 0);
    conn = DialTCP(to, 3s, err, &local);
    // A constructor cannot use gtest's ASSERT macros, so a failed dial is reported and the test
    // goes on; conn may then be null, which the destructor allows for.
    EXPECT_FALSE(err) << err.String();
  }
  ~Probe() {
    if (conn) conn->Close();
  }

  // Takes part in the handshake and discards the other side's info. Afterwards the probe reads
  // nothing unless a test asks it to, which is how it can play a stuck peer.
  common::Error Handshake(const types::NodeInfo& info = Info("probe")) {
    types::NodeInfo theirs;
    return peerHandshake(conn, info, theirs, 5s);
  }
  void Write(const common::Bytes& b) {
    common::Error err;
    // The error is dropped on purpose of the signature: a test that cares whether the switch hung
    // up asks WaitClosed.
    conn->Write(b.data(), b.size(), err);
  }
  // Reads (and drops) whatever comes until the switch closes the connection; false when it
  // is still open at the timeout.
  bool WaitClosed(Duration timeout = 5s) {
    // One deadline for the whole loop: data that keeps coming does not extend it.
    conn->SetReadDeadline(common::GetClock().Now() + timeout);
    uint8_t buf[4096];
    for (;;) {
      common::Error err;
      size_t n = conn->Read(buf, sizeof buf, err);
      if (n > 0) continue;
      conn->SetReadDeadline(TCPConn::TimePoint::max());
      // Any end other than the timeout counts as closed, so a reset is as good as an orderly end
      // of stream.
      return err != ErrTimeout;
    }
  }
  // Reads exactly n bytes, or fewer when the connection ends or the timeout passes.
  common::Bytes ReadExactly(size_t n, Duration timeout = 5s) {
    conn->SetReadDeadline(common::GetClock().Now() + timeout);
    common::Bytes out(n);
    size_t got = 0;
    common::Error err;
    while (got < n && !err) got += conn->Read(out.data() + got, n - got, err);
    // Cuts the buffer to what arrived: asking for 10 and getting 4 before the end gives 4 bytes,
    // not 4 and six zeros.
    out.resize(got);
    conn->SetReadDeadline(TCPConn::TimePoint::max());
    return out;
  }
};

// One message as one fragment on the wire.
inline common::Bytes Fragment(uint8_t ch, std::string_view body, uint8_t eof = 0x01) {
  // After type, channel and eof comes the body length: a count of length bytes, then the length,
  // high byte first. An empty body gives 00, 6 bytes give 01 06, and 300 give 02 01 2C. Bodies
  // above 65535 bytes do not fit this form.
  common::Bytes b = {kPacketTypeMsg, ch, eof};
  if (body.empty()) {
    b.push_back(0x00);
  } else if (body.size() < 256) {
    b.push_back(0x01);
    b.push_back(static_cast<uint8_t>(body.size()));
  } else {
    b.push_back(0x02);
    b.push_back(static_cast<uint8_t>(body.size() >> 8));
    b.push_back(static_cast<uint8_t>(body.size()));
  }
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Every record logged while it lives: the message and the pairs in logfmt.
class LogCapture {
 public:
  struct Entry {
    std::string msg;
    std::string pairs;
  };

  // Keeps the handler in force before replacing it, and the destructor puts that one back.
  // Captures must therefore end in reverse order of creation, as locals in nested scopes do.
  LogCapture() : previous_(logger::CurrentRootHandler()), state_(std::make_shared<State>()) {
    logger::Root().SetHandler(std::make_shared<Handler>(state_));
  }
  ~LogCapture() { logger::Root().SetHandler(previous_); }

  std::vector<Entry> Entries() const {
    std::scoped_lock lock(state_->mu);
    return state_->entries;
  }
  // Compares the whole message, not a part of it, and ignores the pairs.
  size_t Count(const std::string& msg) const {
    std::scoped_lock lock(state_->mu);
    size_t n = 0;
    for (const auto& e : state_->entries) n += e.msg == msg ? 1 : 0;
    return n;
  }
  bool Has(const std::string& msg) const { return Count(msg) > 0; }
  bool WaitFor(const std::string& msg, Duration timeout = 5s) const {
    return Eventually([&] { return Has(msg); }, timeout);
  }

 private:
  // Shared with the handler, which a thread may still be inside after we are gone.
  struct State {
    std::mutex mu;
    std::vector<Entry> entries;
  };
  struct Handler : logger::Handler {
    explicit Handler(std::shared_ptr<State> s) : s(std::move(s)) {}
    void Log(const logger::Record& r) override {
      // The entry is built from copies before the lock is taken, so logging threads hold it just
      // for the push.
      Entry e{std::string(r.msg), ""};
      for (const auto& f : r.call) {
        e.pairs.append(f.key).append("=");
        logger::AppendLogfmtValue(f.value, e.pairs);
        // Each pair is followed by a space, the last one too, so pairs reads like "a=1 b=2 " with
        // a trailing blank.
        e.pairs.append(" ");
      }
      std::scoped_lock lock(s->mu);
      s->entries.push_back(std::move(e));
    }
    std::shared_ptr<State> s;
  };

  logger::HandlerPtr previous_;
  std::shared_ptr<State> state_;
};

}  // namespace p2p::testing
