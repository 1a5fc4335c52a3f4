// Start-up of the program: the server configuration and the engine configuration in the
// base directory, the node, the pipe over it, the API services and the HTTP server process,
// and the node thread that starts the node and stops it when serving ends.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "engine/common/channel.h"
#include "engine/common/error.h"
#include "engine/config/config.h"
#include "engine/logger/logger.h"
#include "server/serve_process.h"

namespace node {
class Node;
}

namespace kelvodb {

// Registers what this module and the pipe need before the configuration is applied.
// Idempotent.
void Init();

// The module logger, with the pair "module" "kelvo/kelvodb_server".
const logger::Logger& Log();

// The engine configuration ServeKelvoDB loaded, or null before.
config::ConfigPtr EngineConfig();

// The thread that runs the node: opens the P2P listener ("node_laddr", when not empty),
// starts the node, dials the "seeds", reports ready, then waits for its stop listener and
// stops the node. A failure of the listener or of the node's start ends the process with
// the failure's text and status 1.
class NodeThread {
 public:
  // Starts the thread. REQUIRES: n is not null; stop is the node's stop listener.
  NodeThread(std::shared_ptr<node::Node> n, std::shared_ptr<server::EventChannel> stop);
  // Joins the thread (after Stop when it was never signalled).
  ~NodeThread();
  NodeThread(const NodeThread&) = delete;
  NodeThread& operator=(const NodeThread&) = delete;

  // Blocks until the node has started (the ready hand-over).
  void WaitReady();
  // Signals the stop listener, as the end of serving does; idempotent.
  void Stop();
  // Blocks until the node is stopped and the thread has ended.
  void Join();

 private:
  void run();

  std::shared_ptr<node::Node> node_;
  std::shared_ptr<server::EventChannel> stop_;
  common::Channel<common::Empty> ready_;  // rendezvous: the thread waits until it is taken
  std::thread thread_;
};

struct Served {
  std::unique_ptr<server::ServeProcess> process;  // built, not started
  std::unique_ptr<NodeThread> node;               // started and ready
};

// Builds everything in baseDir and starts the node thread; returns once the node has
// started. An error means nothing was started ("Could not create directory %v. %v"). The
// node's and the engine's own start-up failures end the process inside them; a default
// server configuration that cannot be written throws common::Panic.
// REQUIRES: init::InitModules, node::Init and Init ran.
std::pair<Served, common::Error> ServeKelvoDB(const std::string& baseDir);

}  // namespace kelvodb
