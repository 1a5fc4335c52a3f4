// A committing one-validator node in this process with the engine RPC started on 127.0.0.1,
// on a clock sped up 20 times, and clients for it: HTTP over a raw socket and a WebSocket
// client from Debian (python3-websockets) run as a child process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/blockchain/store.h"
#include "engine/common/clock.h"
#include "engine/common/temp_dir.h"
#include "engine/config/config.h"
#include "engine/config/torvane/config.h"
#include "engine/db/db.h"
#include "engine/init/init.h"
#include "engine/mempool/mempool.h"
#include "engine/mempool/reactor.h"
#include "engine/node/node.h"
#include "engine/node/node_test_util.h"
#include "engine/p2p/listener.h"
#include "engine/rpc/core/core.h"
#include "engine/rpc/core/start_rpc.h"
#include "engine/rpc/server/rpc_test_util.h"
#include "server/test_http_client.h"

namespace rpc::core::testing {

using namespace std::chrono_literals;
using server::testing::LogLines;

inline constexpr double kClockScale = 20;

// Polls (real time) until cond holds or timeout passes; the last value of cond.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The node, started once for the whole test program (gtest environment).
class LiveNode final : public ::testing::Environment {
 public:
  static LiveNode& Get() { return *instance(); }

  void SetUp() override {
    instance() = this;
    // Before any thread of the node waits on a clock; never replaced afterwards.
    static common::ScaledClock* clock = new common::ScaledClock(kClockScale);
    common::SetClock(clock);
    init::InitModules();
    node::Init();
    Init();
    db::internal::ResetForTest();
    node::testing::BaseDirOptions o;
    rpcAddr_ = "127.0.0.1:" + std::to_string(node::testing::FreeLoopbackPort());
    o.rpcLaddr = rpcAddr_;
    pv_ = node::testing::WriteBaseDir(dir_.Path(), o);
    auto cfg = config::torvane::GetConfig(dir_.Path());
    config::ApplyConfig(cfg);
    LogLines::Get().Install();
    node_ = node::NewNode();
    node_->AddListener(p2p::NewDefaultListener("tcp", cfg->GetString("node_laddr"), false));
    node_->Start();
    auto started = StartRPC(*node_);
    ASSERT_FALSE(started.Err) << started.Err.String();
    rpc_ = started.Value;
  }
  void TearDown() override {
    if (rpc_) rpc_->Close();
    if (node_) node_->Stop();
    node_.reset();
    db::internal::ResetForTest();
  }

  node::Node& Node() { return *node_; }
  uint16_t Port() const { return rpc_->Port(); }
  const std::string& RPCAddr() const { return rpcAddr_; }
  const common::TempDir& Dir() const { return dir_; }
  const state::PrivValidator& PrivValidator() const { return *pv_; }
  uint64_t Height() const { return node_->BlockStore()->Height(); }

  bool WaitForHeight(uint64_t h, std::chrono::milliseconds timeout = 60s) {
    return Eventually([&] { return Height() >= h; }, timeout);
  }
  // Waits until the pool has emptied into a committed block.
  bool WaitForEmptyPool(std::chrono::milliseconds timeout = 60s) {
    return Eventually([&] { return node_->MempoolReactor()->Mempool->Size() == 0; }, timeout);
  }

 private:
  static LiveNode*& instance() {
    static LiveNode* n = nullptr;
    return n;
  }

  common::TempDir dir_{"kelvodb-enginerpc"};
  std::string rpcAddr_;
  std::shared_ptr<state::PrivValidator> pv_;
  std::shared_ptr<node::Node> node_;
  std::shared_ptr<server::HTTPListener> rpc_;
};

// One answer with its body parsed (null when it is no JSON).
struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json json;
  ::server::testing::HttpAnswer raw;

  const nlohmann::json& Result() const { return json.at("result"); }
  std::string Error() const { return json.value("error", std::string("<no error member>")); }
};

inline Answer Parse(::server::testing::HttpAnswer a) {
  Answer out;
  out.status = a.status;
  out.body = a.body;
  out.json = nlohmann::json::parse(a.body, nullptr, false);
  out.raw = std::move(a);
  return out;
}

inline Answer GetURL(const std::string& target, const std::string& headers = "") {
  ::server::testing::RawClient c(LiveNode::Get().Port());
  return Parse(c.Get(target, headers));
}

inline Answer PostJSONRPC(const std::string& method, const std::string& params) {
  ::server::testing::RawClient c(LiveNode::Get().Port());
  return Parse(c.Post(
      "/", R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})",
      "Content-Type: application/json\r\n"));
}

// Percent-encoding of a query value.
inline std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A WebSocket client of "/events" in a child process (see ws_client.py).
class WSClient {
 public:
  // origin: the Origin header the client sends, none when empty.
  explicit WSClient(const std::string& origin = "") : proc_("/usr/bin/python3", args(origin)) {
    auto i = proc_.WaitForLine([](const std::string& l) { return l.rfind("LOCAL ", 0) == 0; }, 20s);
    if (i) {
      local_ = proc_.Lines()[*i].substr(6);
      next_ = *i + 1;
    }
  }
  // The client's address as the server sees it: its listener id.
  const std::string& Local() const { return local_; }
  bool Connected() const { return !local_.empty(); }

  void Send(const std::string& text) { command("SEND " + text); }
  // The next message, "" when none came within timeout (real time), "<closed>" at the end.
  std::string Recv(std::chrono::milliseconds timeout = 10s) {
    std::string reply = command("RECV " + std::to_string(timeout.count() / 1000.0));
    if (reply.rfind("MSG ", 0) == 0) return reply.substr(4);
    if (reply == "CLOSED") return "<closed>";
    return "";
  }
  void Close() { command("CLOSE"); }

 private:
  static std::vector<std::string> args(const std::string& origin) {
    std::vector<std::string> a = {KELVODB_WS_CLIENT,
                                  "ws://" + LiveNode::Get().RPCAddr() + "/events"};
    if (!origin.empty()) a.push_back(origin);
    return a;
  }
  std::string command(const std::string& line) {
    proc_.Send(line);
    auto i = proc_.WaitForLine(
        [](const std::string& l) {
          return l == "SENT" || l == "TIMEOUT" || l == "CLOSED" || l == "BYE" ||
                 l.rfind("MSG ", 0) == 0;
        },
        60s, next_);
    if (!i) return "<no reply>";
    next_ = *i + 1;
    return proc_.Lines()[*i];
  }

  node::testing::ChildProcess proc_;
  std::string local_;
  size_t next_ = 0;
};

}  // namespace rpc::core::testing
