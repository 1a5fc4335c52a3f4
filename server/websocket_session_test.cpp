/*
 * Tests the id pool, the manager's listener lists and whole sessions, the latter over an in-memory
 * connection instead of a socket. A Running creates its session through the manager and runs Open
 * on a second thread, while the test thread feeds reads, pongs and failures into the FakeConn and
 * looks at what came out. Since the session's threads work alongside the test, results are polled
 * for, received from listener channels, or read once the promise set after Open is ready. A fake
 * clock, log handler or listener has to be in place before Open, or the session's first steps
 * would miss it.
 */
#include "server/websocket_session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "engine/common/clock.h"
#include "engine/logger/format.h"
#include "engine/logger/logger.h"
#include "server/websocket_server.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using TimePoint = common::Clock::TimePoint;

// Keeps each record's level, message and pairs.
class Capture : public logger::Handler {
 public:
  struct Line {
    logger::Lvl lvl;
    std::string msg;
    std::map<std::string, std::string> kv;
  };
  void Log(const logger::Record& r) override {
    Line l{r.lvl, std::string(r.msg), {}};
    for (const auto& f : r.call) {
      std::string v;
      // Values are kept in their logfmt form, so text with spaces carries quotes: the tests
      // compare an error against "\"service broke\"" but a type against plain "Binary".
      logger::AppendLogfmtValue(f.value, v);
      l.kv[std::string(f.key)] = v;
    }
    std::scoped_lock lock(mu);
    lines.push_back(std::move(l));
  }
  // The first line with msg, waiting up to a few seconds for it.
  std::optional<Line> Find(const std::string& msg) {
    // 2000 tries 2 ms apart give at least 4 s. The lock is let go before each sleep so that the
    // logging threads can append.
    for (int i = 0; i < 2000; ++i) {
      {
        std::scoped_lock lock(mu);
        for (const Line& l : lines) {
          if (l.msg == msg) return l;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  std::mutex mu;
  std::vector<Line> lines;
};

// Installs a root log handler for one scope and then restores the previous one. The tests declare
// it before their Running, so it is destroyed after the session's thread has been joined, and that
// thread's last lines still reach the capture.
class RootSwap {
 public:
  explicit RootSwap(logger::HandlerPtr h) : saved_(logger::CurrentRootHandler()) {
    logger::Root().SetHandler(std::move(h));
  }
  ~RootSwap() { logger::Root().SetHandler(saved_); }

 private:
  logger::HandlerPtr saved_;
};

template <class F>
bool eventually(F f, int ms = 5000) {
  for (int i = 0; i < ms; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, so that a condition that came true during the final sleep still counts; with ms
  // 0 this is the only look.
  return f();
}

// A connection driven by the test: it feeds reads, records writes and deadlines, and can
// make writes hang (a client that stops reading) or fail.
class FakeConn final : public WebSocketConn {
 public:
  struct Written {
    MessageType type;
    std::string data;
    // The write deadline in force when the write went through, not when it began to hang.
    TimePoint deadline;
  };

  void Feed(MessageType t, std::string msg) {
    std::scoped_lock lock(mu_);
    in_.push_back({t, std::move(msg)});
    cv_.notify_all();
  }
  // The error stays set: it goes ahead of messages still queued, and later reads fail with it too.
  void FailNextRead(std::string err) {
    std::scoped_lock lock(mu_);
    readErr_ = std::move(err);
    cv_.notify_all();
  }
  void SetWritesHang(bool hang) {
    std::scoped_lock lock(mu_);
    hang_ = hang;
    cv_.notify_all();
  }
  // Nobody is notified, because WriteMessage looks at the flag only on entry; a write that already
  // hangs is not failed by it.
  void SetWritesFail(bool fail) {
    std::scoped_lock lock(mu_);
    fail_ = fail;
  }
  std::vector<Written> Writes() {
    std::scoped_lock lock(mu_);
    return written_;
  }
  size_t Hanging() {
    std::scoped_lock lock(mu_);
    return hanging_;
  }
  bool IsClosed() {
    std::scoped_lock lock(mu_);
    return closed_;
  }
  TimePoint ReadDeadline() {
    std::scoped_lock lock(mu_);
    return readDeadline_;
  }
  size_t ReadLimit() {
    std::scoped_lock lock(mu_);
    return readLimit_;
  }
  // Runs the handler on the calling thread, so the moved deadline can be checked right after. It
  // is called without mu_, since moving the deadline goes through SetReadDeadline, which takes the
  // same non-recursive mutex.
  void Pong() {
    std::function<void()> f;
    {
      std::scoped_lock lock(mu_);
      f = pong_;
    }
    if (f) f();
  }

  common::Error ReadMessage(MessageType& type, std::string& out) override {
    std::unique_lock lock(mu_);
    // Blocks until there is a message, an error or a close. The close is tested first afterwards,
    // so messages still queued at that point are not delivered.
    cv_.wait(lock, [&] { return closed_ || !in_.empty() || !readErr_.empty(); });
    if (closed_) return common::Error("use of closed network connection");
    if (!readErr_.empty()) return common::Error(readErr_);
    type = in_.front().first;
    out = std::move(in_.front().second);
    in_.pop_front();
    return common::Error();
  }
  // The read limit and both deadlines are only recorded for the tests to compare; this connection
  // cuts off or times out nothing by itself.
  void SetReadLimit(size_t bytes) override {
    std::scoped_lock lock(mu_);
    readLimit_ = bytes;
  }
  void SetReadDeadline(TimePoint t) override {
    std::scoped_lock lock(mu_);
    readDeadline_ = t;
  }
  void SetPongHandler(std::function<void()> f) override {
    std::scoped_lock lock(mu_);
    pong_ = std::move(f);
  }
  common::Error WriteMessage(MessageType type, std::string_view data) override {
    std::unique_lock lock(mu_);
    if (closed_) return common::Error("use of closed network connection");
    if (fail_) return common::Error("broken pipe");
    // Counted around the wait. When writes are not made to hang, the wait returns at once without
    // giving up the lock, so Hanging() sees a count only while a write is really stuck.
    ++hanging_;
    cv_.wait(lock, [&] { return closed_ || !hang_; });
    --hanging_;
    if (closed_) return common::Error("use of closed network connection");
    written_.push_back({type, std::string(data), writeDeadline_});
    return common::Error();
  }
  void SetWriteDeadline(TimePoint t) override {
    std::scoped_lock lock(mu_);
    writeDeadline_ = t;
  }
  // Wakes a blocked read as well as a hanging write, and both then return an error; this is how
  // closing from one thread ends the work of the other. Dropping the pong handler releases what it
  // captured and turns a later Pong into a no-op.
  void Close() override {
    std::scoped_lock lock(mu_);
    closed_ = true;
    pong_ = nullptr;
    cv_.notify_all();
  }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<MessageType, std::string>> in_;
  std::string readErr_;
  bool hang_ = false;
  bool fail_ = false;
  size_t hanging_ = 0;
  bool closed_ = false;
  std::vector<Written> written_;
  TimePoint readDeadline_{};
  TimePoint writeDeadline_{};
  size_t readLimit_ = 0;
  std::function<void()> pong_;
};

// Records the messages it is given and answers each with "ok:" and the message.
class EchoService final : public WebSocketService {
 public:
  void Process(std::string_view message, const std::shared_ptr<WSSession>& s) override {
    // Thrown before the message is recorded, so it does not show up in got.
    if (message == "throw") throw common::Panic("service broke");
    {
      std::scoped_lock lock(mu);
      got.emplace_back(message);
    }
    s->Write("ok:" + std::string(message));
  }
  size_t Count() {
    std::scoped_lock lock(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<std::string> got;
};

// A session on a fake connection, run on a thread of its own like the upgrade's.
struct Running {
  std::shared_ptr<EchoService> service = std::make_shared<EchoService>();
  // Built from service, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_ptr<SessionManager> mgr = NewSessionManager(5, service);
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::shared_ptr<WSSession> session;
  std::thread thread;
  std::promise<void> ended;

  // Only creates the session. Open is a separate step, so that a test can first register listeners
  // and hooks or make writes hang or fail.
  Running() {
    common::Error err = mgr->createSession(conn, session);
    EXPECT_FALSE(err) << err.String();
  }
  void Open() {
    thread = std::thread([this] {
      session->Open();
      ended.set_value();
    });
  }
  // Call at most once per Running: a promise hands out its future a single time and throws on the
  // second request. A session that does not end gives false after the time limit instead of
  // blocking the test.
  bool Ended(std::chrono::milliseconds within = 5s) {
    return ended.get_future().wait_for(within) == std::future_status::ready;
  }
  ~Running() {
    // Closing first makes a read loop that is still waiting fail, so that the join can return;
    // without it a test that leaves its session open would hang here. The thread is not joinable
    // when Open was not called.
    conn->Close();
    if (thread.joinable()) thread.join();
  }
};

TEST(IdPoolTest, AscendingIdsThenOldestFreedFirst) {
  // Each step: 0 takes an id and expects the value (or "Out of IDs" for -1); any other value
  // frees that id.
  struct Step {
    bool take;
    int64_t id;
  };
  struct Case {
    uint64_t n;
    std::vector<Step> steps;
  };
  // In the last case 1 is taken and freed, yet the next take gives 2, because unused ids go first.
  // Then 1 comes back, a further take fails, and freeing 2 makes 2 available again. In the third
  // case 2 is freed before 1, so they return in that order.
  const std::vector<Case> cases = {
      {0, {{true, -1}}},
      {3, {{true, 1}, {true, 2}, {true, 3}, {true, -1}}},
      {3, {{true, 1}, {true, 2}, {true, 3}, {false, 2}, {false, 1}, {true, 2}, {true, 1}}},
      // Freed ids wait behind the ones never used.
      {5,
       {{true, 1}, {true, 2}, {false, 1}, {true, 3}, {true, 4}, {true, 5}, {true, 1}, {true, -1}}},
      {2, {{true, 1}, {false, 1}, {true, 2}, {true, 1}, {true, -1}, {false, 2}, {true, 2}}},
  };
  for (const Case& c : cases) {
    IdPool pool = NewIdPool(c.n);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("n=" + std::to_string(c.n) + " step " + std::to_string(i));
      const Step& s = c.steps[i];
      if (!s.take) {
        pool.ReleaseId(static_cast<uint64_t>(s.id));
        continue;
      }
      uint64_t got = 0;
      common::Error err = pool.GetId(got);
      if (s.id < 0) {
        EXPECT_EQ(err.String(), "Out of IDs");
      } else {
        ASSERT_FALSE(err);
        EXPECT_EQ(got, static_cast<uint64_t>(s.id));
      }
    }
  }
}

TEST(SessionManagerTest, ListenersAreToldInOrderAndRemovedBySwappingInTheLast) {
  auto service = std::make_shared<EchoService>();
  auto mgr = NewSessionManager(5, service);
  auto stray = std::make_shared<SessionChannel>(1);
  EXPECT_FALSE(mgr->RemoveSessionOpenEventChannel(stray)) << "empty list";
  EXPECT_FALSE(mgr->RemoveSessionCloseEventChannel(stray));

  auto only = mgr->SessionCloseEventChannel();
  EXPECT_FALSE(mgr->RemoveSessionCloseEventChannel(stray)) << "not registered";
  EXPECT_TRUE(mgr->RemoveSessionCloseEventChannel(only));
  EXPECT_FALSE(mgr->RemoveSessionCloseEventChannel(only)) << "already removed";
  mgr->notifyClose(nullptr);  // an empty list: nothing waits
  EXPECT_EQ(only->Len(), 0u);

  auto a = mgr->SessionOpenEventChannel();
  auto b = mgr->SessionOpenEventChannel();
  auto c = mgr->SessionOpenEventChannel();
  EXPECT_TRUE(mgr->RemoveSessionOpenEventChannel(a));  // the list is now c, b
  EXPECT_EQ(a->Len(), 0u);

  // A full queue holds the notification up, so the order shows in who has been told.
  auto probe = std::make_shared<WSSession>(mgr, 99, std::make_shared<FakeConn>(), service);
  c->Send(nullptr);
  std::thread t([&] { mgr->notifyOpen(probe); });
  // Gives notifyOpen time to reach the full channel. Had b been told first, it would hold the
  // probe by now; a thread that starts late cannot make the check fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b->Len(), 0u) << "b comes after c";
  // Taking out the filler makes room in c; the waiting notifyOpen then puts the probe there and
  // goes on to b.
  EXPECT_EQ(c->Receive().value(), nullptr);
  EXPECT_EQ(c->Receive().value(), probe);
  EXPECT_EQ(b->Receive().value(), probe);
  t.join();
  EXPECT_EQ(a->Len(), 0u);
}

TEST(WSSessionTest, ReadDeadlineMovesOnlyOnPongsAndPingsComeEveryNineSeconds) {
  // Time moves only through Advance, which makes the deadlines below exact: each is t0 plus the
  // advances so far plus 10 s.
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  Running r;
  TimePoint t0 = clock.Now();
  r.Open();
  ASSERT_TRUE(eventually([&] { return r.conn->ReadDeadline() != TimePoint{}; }));
  EXPECT_EQ(r.conn->ReadLimit(), 2048u);
  EXPECT_EQ(r.conn->ReadDeadline(), t0 + 10s);
  // An answer shows the writer runs, so its ping schedule counts from t0.
  r.conn->Feed(MessageType::Text, "hello");
  ASSERT_TRUE(eventually([&] { return r.conn->Writes().size() == 1; }));
  EXPECT_EQ(r.conn->Writes()[0].data, "ok:hello");
  EXPECT_EQ(r.conn->Writes()[0].deadline, TimePoint{}) << "no write deadline before a ping";

  clock.Advance(4s);
  r.conn->Feed(MessageType::Text, "later");
  ASSERT_TRUE(eventually([&] { return r.conn->Writes().size() == 2; }));
  EXPECT_EQ(r.conn->ReadDeadline(), t0 + 10s) << "a message does not move the deadline";
  r.conn->Pong();
  // The pong came 4 s after t0, so the deadline is 4 s + 10 s.
  EXPECT_EQ(r.conn->ReadDeadline(), t0 + 14s);

  // Brings the clock to 1 ns short of t0 + 9 s. The real sleep gives a ping sent too early the
  // time to show up.
  clock.Advance(5s - 1ns);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(r.conn->Writes().size(), 2u) << "no ping before 9 s";
  clock.Advance(1ns);
  ASSERT_TRUE(eventually([&] { return r.conn->Writes().size() == 3; }));
  FakeConn::Written ping = r.conn->Writes()[2];
  EXPECT_EQ(ping.type, MessageType::Ping);
  EXPECT_EQ(ping.data, "");
  // Sent at t0 + 9 s with 10 s to write.
  EXPECT_EQ(ping.deadline, t0 + 19s);

  // Text goes out under the deadline the last ping set.
  r.conn->Feed(MessageType::Text, "again");
  ASSERT_TRUE(eventually([&] { return r.conn->Writes().size() == 4; }));
  EXPECT_EQ(r.conn->Writes()[3].deadline, t0 + 19s);
  // Now t0 + 18 s, so the second ping gets t0 + 28 s. The read deadline of t0 + 14 s has passed,
  // but the fake connection does not enforce it.
  clock.Advance(9s);
  ASSERT_TRUE(eventually([&] { return r.conn->Writes().size() == 5; }));
  EXPECT_EQ(r.conn->Writes()[4].type, MessageType::Ping);
  EXPECT_EQ(r.conn->Writes()[4].deadline, t0 + 28s);
}

TEST(WSSessionTest, WriteNeverWaitsAndAnOverflowingClientLosesItsSession) {
  auto cap = std::make_shared<Capture>();
  RootSwap swap(cap);
  Running r;
  auto closed = r.mgr->SessionCloseEventChannel();
  r.conn->SetWritesHang(true);
  r.Open();
  ASSERT_FALSE(r.session->Write("first"));
  ASSERT_TRUE(eventually([&] { return r.conn->Hanging() == 1; }));  // the writer is stuck

  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kWSWriteQueue; ++i) ASSERT_FALSE(r.session->Write("queued"));
  // Beyond the queue, whole messages up to 1 MiB in all.
  std::string chunk(64 << 10, 'x');
  // 16 chunks of 64 KiB are 1,048,576 bytes, exactly kWSOverflowBytes, so all fit and the single
  // byte after them does not. The sum works only because the writer has already taken "first":
  // were it still queued, one "queued" message would spill into the overflow and the last chunk
  // would be refused.
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(r.session->Write(chunk)) << i;
  EXPECT_FALSE(r.session->Closed());
  common::Error err = r.session->Write("x");
  EXPECT_EQ(err.String(), "Session is closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "writes never wait";

  // Hanging is not switched off, so the stuck write can return only because the connection was
  // closed.
  EXPECT_TRUE(r.Ended()) << "the stuck write fails and the writer closes the session";
  EXPECT_TRUE(r.session->Closed());
  EXPECT_TRUE(r.conn->IsClosed());
  EXPECT_EQ(r.mgr->ActiveSessions(), 0u);
  // A time-out yields nullptr, which fails the comparison instead of throwing.
  EXPECT_EQ(closed->ReceiveFor(5s).value_or(nullptr), r.session);
  EXPECT_TRUE(cap->Find("Outgoing queue of the session is full. Closing."));

  EXPECT_EQ(r.session->Write("late").String(), "Session is closed");
  auto warn = cap->Find("Attempting to write to closed session.");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->lvl, logger::Lvl::Warn);
  EXPECT_EQ(warn->kv["sessionId"], std::to_string(r.session->Id()));
}

TEST(WSSessionTest, OnceTheWriterHasEndedWritesAreRefusedAndTheReadLoopEnds) {
  auto cap = std::make_shared<Capture>();
  RootSwap swap(cap);
  Running r;
  r.conn->SetWritesFail(true);
  r.Open();
  r.conn->Feed(MessageType::Text, "a");  // its answer's write fails
  auto failed = cap->Find("Writing to socket failed. Closing.");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->lvl, logger::Lvl::Info);
  // The writer closed the connection, so the read loop fails, hands its stop notice to
  // nobody and returns.
  EXPECT_TRUE(r.Ended());
  EXPECT_TRUE(r.session->Closed());
  EXPECT_EQ(r.session->Write("b").String(), "Session is closed");
  auto closing = cap->Find("Closing websocket connection.");
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->lvl, logger::Lvl::Debug);
  EXPECT_EQ(closing->kv["remaining"], "0");
}

TEST(WSSessionTest, ReadEndingsCloseTheSession) {
  struct Case {
    std::function<void(FakeConn&)> end;
    std::string msg;
    logger::Lvl lvl;
    std::string key, value;
  };
  const std::vector<Case> cases = {
      {[](FakeConn& c) { c.FailNextRead("websocket: close 1000"); }, "Socket closed. Removing.",
       logger::Lvl::Debug, "error", "\"websocket: close 1000\""},
      {[](FakeConn& c) { c.Feed(MessageType::Binary, "b"); },
       "Receiving non text-message from client, closing.", logger::Lvl::Info, "type", "Binary"},
      {[](FakeConn& c) { c.Feed(MessageType::Text, "throw"); },
       "Websocket service failed. Closing.", logger::Lvl::Error, "error", "\"service broke\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    auto cap = std::make_shared<Capture>();
    RootSwap swap(cap);
    Running r;
    // Registered before Open, since the open notification goes out only once. Waiting for it below
    // also makes sure that the session is open before the case ends it.
    auto opened = r.mgr->SessionOpenEventChannel();
    r.Open();
    EXPECT_EQ(opened->ReceiveFor(5s).value_or(nullptr), r.session);
    EXPECT_TRUE(r.session->Opened());
    c.end(*r.conn);
    ASSERT_TRUE(r.Ended());
    EXPECT_TRUE(r.session->Closed());
    auto line = cap->Find(c.msg);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->lvl, c.lvl);
    EXPECT_EQ(line->kv[c.key], c.value);
  }
}

TEST(WSSessionTest, OpCodeNames) {
  // Text (1) and continuation (0) are valid opcodes in RFC 6455, yet they get the unknown form
  // just like the reserved 15.
  const std::vector<std::pair<int, std::string>> rows = {
      {2, "Binary"},        {8, "Close"},         {9, "Ping"},           {10, "Pong"},
      {1, "Unknown ID: 1"}, {0, "Unknown ID: 0"}, {15, "Unknown ID: 15"}};
  for (const auto& [op, name] : rows) EXPECT_EQ(MessageTypeName(op), name);
}

TEST(WSSessionTest, CloseHooksRunOnceAfterTheSessionLeftItsManager) {
  Running r;
  std::vector<size_t> seen;
  // Seeing 0 active sessions proves that the session had left the manager when the hook ran; the
  // 100 after it shows that hooks run in the order they were added.
  ASSERT_TRUE(r.session->AddCloseHook([&] { seen.push_back(r.mgr->ActiveSessions()); }));
  ASSERT_TRUE(r.session->AddCloseHook([&] { seen.push_back(100); }));
  r.Open();
  r.conn->FailNextRead("EOF");
  ASSERT_TRUE(r.Ended());
  // A second Close must not run the hooks again, or seen would hold four entries.
  r.session->Close();
  EXPECT_EQ(seen, (std::vector<size_t>{0, 100}));
  EXPECT_FALSE(r.session->AddCloseHook([&] { seen.push_back(7); }));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace server
