/*
 * Brings the server up in dependency order: directory, settings, engine configuration, node, pipe,
 * API servers, and last the thread that runs the node. That thread and the serving process share
 * one stop channel, so the end of serving is also what lets the thread go on to stop the node. The
 * engine configuration sits behind one mutex-guarded pointer, which ServeKelvoDB fills before it
 * creates the thread that reads it.
 */
#include "kelvodb/serve.h"

#include <cstdio>
#include <mutex>

#include "engine/common/os.h"
#include "engine/config/torvane/config.h"
#include "engine/node/node.h"
#include "engine/p2p/listener.h"
#include "kelvodb/codec.h"
#include "kelvodb/event_subs.h"
#include "kelvodb/json_service.h"
#include "kelvodb/pipe/node_pipe.h"
#include "kelvodb/rest_server.h"
#include "kelvodb/websocket_service.h"
#include "server/server_config.h"
#include "server/websocket_server.h"

namespace kelvodb {

namespace {

std::mutex configMu;
config::ConfigPtr& engineConfig() {
  // Allocated once and never freed, so a thread still running while the process exits cannot meet
  // a destroyed pointer.
  static config::ConfigPtr* c = new config::ConfigPtr;
  return *c;
}

// Ends the process from a thread that cannot hand its failure to anyone: the text on
// standard output, status 1, no destructors run under the node's other threads.
[[noreturn]] void die(const std::string& text) {
  std::fflush(stdout);
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

void Init() {
  pipe::Init();
  (void)Log();
}

const logger::Logger& Log() {
  static const logger::Logger* log =
      new logger::Logger(logger::New("module", "kelvo/kelvodb_server"));
  return *log;
}

config::ConfigPtr EngineConfig() {
  // The lock covers copying the pointer only; reads of the configuration through the copy happen
  // outside it.
  std::scoped_lock lock(configMu);
  return engineConfig();
}

NodeThread::NodeThread(std::shared_ptr<node::Node> n, std::shared_ptr<server::EventChannel> stop)
    : node_(std::move(n)), stop_(std::move(stop)) {
  // Started in the body, when ready_ and the other members already exist, since run() may use them
  // at once.
  thread_ = std::thread([this] { run(); });
}

NodeThread::~NodeThread() {
  // Stop has to come first: run() blocks on stop_ after reporting ready, and a join before the
  // signal could wait forever.
  Stop();
  Join();
}

void NodeThread::run() {
  try {
    config::ConfigPtr cfg = EngineConfig();
    std::string laddr = cfg->GetString("node_laddr");
    if (!laddr.empty()) node_->AddListener(p2p::NewDefaultListener("tcp", laddr, false));
    node_->Start();
    if (cfg->IsSet("seeds") && !cfg->GetString("seeds").empty()) node_->DialSeed();
  } catch (const std::exception& e) {
    die(e.what());
  }
  ready_.Send(common::Empty{});
  stop_->Receive();
  try {
    node_->Stop();
  } catch (const std::exception& e) {
    die(e.what());
  }
}

void NodeThread::WaitReady() { ready_.Receive(); }

void NodeThread::Stop() { stop_->TrySend(common::Empty{}); }

void NodeThread::Join() {
  // A thread that joins itself gets an exception from std::thread, and a second Join finds nothing
  // joinable, so both cases return at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::pair<Served, common::Error> ServeKelvoDB(const std::string& baseDir) {
  Log().Info("KelvoDB Serve initializing.");
  if (common::Error err = common::EnsureDir(baseDir)) return {Served{}, err};

  const std::string confPath = baseDir + "/server_conf.toml";
  server::ServerConfig sconf;
  if (!common::FileExists(confPath)) {
    Log().Info("No server configuration, using default.");
    Log().Info("Writing to: " + confPath);
    sconf = server::DefaultServerConfig();
    if (common::Error err = server::WriteServerConfig(confPath, sconf)) {
      throw common::Panic(err.Message());
    }
  } else if (common::Error err = server::ReadServerConfig(confPath, sconf)) {
    Log().Error("Server config file error.", "error", err.Message());
    // An existing file that cannot be read is not fatal: the defaults serve this run and the file
    // stays as it is.
    sconf = server::DefaultServerConfig();
  }

  std::shared_ptr<config::MapConfig> cfg = config::torvane::GetConfig(baseDir);
  {
    std::scoped_lock lock(configMu);
    // Must precede the NodeThread below, whose run() dereferences EngineConfig() without a null
    // check.
    engineConfig() = cfg;
  }
  cfg->Set("version", std::string("0.3.0"));
  config::ApplyConfig(cfg);

  std::shared_ptr<node::Node> n = node::NewNode();
  std::shared_ptr<pipe::Pipe> p = pipe::NewPipe(n);
  std::shared_ptr<rpc::Codec> codec = NewTCodec();
  std::shared_ptr<EventSubscriptions> eventSubs = NewEventSubscriptions(p);
  std::shared_ptr<KelvoDbJsonService> jsonService = NewKelvoDbJsonService(codec, p, eventSubs);
  std::shared_ptr<KelvoDbWsService> wsService = NewKelvoDbWsService(codec, p);
  std::vector<std::shared_ptr<server::Server>> servers = {
      std::make_shared<JsonRpcServer>(jsonService), NewRestServer(codec, p, eventSubs),
      server::NewWebSocketServer(sconf.WebSocket.MaxWebSocketSessions, wsService)};

  Served out;
  out.process = server::NewServeProcess(sconf, std::move(servers));
  // Taken from the process before out is moved; the thread keeps its own shared reference to the
  // channel.
  std::shared_ptr<server::EventChannel> nodeStop = out.process->StopEventChannel();
  out.node = std::make_unique<NodeThread>(n, nodeStop);
  out.node->WaitReady();
  return {std::move(out), common::Error()};
}

}  // namespace kelvodb
