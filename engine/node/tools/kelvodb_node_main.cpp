// A node of the ledger on a base directory, for tests: kelvodb_node_main <base directory>.
//
// Reads the engine configuration from the directory (config.toml must exist: nothing is
// asked on standard input), builds the node, listens on "node_laddr", starts, dials the
// "seeds", and runs until SIGTERM or SIGINT, then stops the node and exits 0.
//
// Standard input takes one command per line: "TX <hex>" hands the transaction with that
// binary form to the pool and broadcasts it, answered "@@ TX OK" or "@@ TX ERR <error>".
// Each committed block is announced on standard output as "@@ COMMIT <height> <hash>".
// Lines starting with "@@ " are this program's; the rest is the node's log.
//
// For crash tests, KELVODB_NODE_CRASH_AT="<point>:<n>" makes the program SIGKILL itself the
// n-th time the consensus state reaches that point inside a commit ("commit-vote-signed",
// "block-saved", "state-saved").
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/binary/reflect.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/config/config.h"
#include "engine/config/torvane/config.h"
#include "engine/consensus/block_events.h"
#include "engine/init/init.h"
#include "engine/mempool/reactor.h"
#include "engine/node/node.h"
#include "engine/p2p/listener.h"
#include "engine/types/block.h"
#include "engine/types/tx.h"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::scoped_lock lock(outMu);
  std::string text = "@@ " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void commandRoutine(node::Node& n) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("TX ", 0) != 0) {
      say("ERR unknown command");
      continue;
    }
    common::Error err;
    common::Bytes raw = common::HexDecode(line.substr(3), err);
    std::shared_ptr<types::Tx> tx;
    if (!err) tx = binary::ReadBinaryBytes<std::shared_ptr<types::Tx>>(raw, err);
    if (!err && !tx) err = common::Error("no transaction");
    if (!err) err = n.MempoolReactor()->BroadcastTx(tx);
    say(err ? "TX ERR " + err.String() : "TX OK");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <base directory>\n", argv[0]);
    return 2;
  }
  // Every thread started from here on inherits the mask; the main thread takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    init::InitModules();
    node::Init();
    std::shared_ptr<config::MapConfig> cfg = config::torvane::GetConfig(argv[1]);
    config::ApplyConfig(cfg);

    std::shared_ptr<node::Node> n = node::NewNode();
    n->EventSwitch()->AddListenerForEvent(
        "kelvodb_node_main", consensus::EventStringNewBlock, [](const events::EventData& d) {
          const auto* block = std::any_cast<std::shared_ptr<types::Block>>(&d);
          if (block == nullptr || !*block || !(*block)->Header) return;
          say("COMMIT " + std::to_string((*block)->Header->Height) + " " +
              common::HexUpper((*block)->Hash()));
        });
    if (const char* at = std::getenv("KELVODB_NODE_CRASH_AT")) {
      std::string spec(at);
      size_t colon = spec.rfind(':');
      std::string point = spec.substr(0, colon);
      long count =
          colon == std::string::npos ? 1 : std::strtol(spec.c_str() + colon + 1, nullptr, 10);
      n->ConsensusState()->SetCommitProbe([point, count, seen = 0L](std::string_view p) mutable {
        if (p == point && ++seen == count) {
          std::fflush(stdout);
          ::raise(SIGKILL);
        }
      });
    }
    n->AddListener(p2p::NewDefaultListener("tcp", cfg->GetString("node_laddr"), false));
    n->Start();
    if (!cfg->GetString("seeds").empty()) n->DialSeed();
    say("STARTED");

    std::thread(commandRoutine, std::ref(*n)).detach();
    int sig = 0;
    sigwait(&stopSignals, &sig);
    n->Stop();
    say("STOPPED");
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    std::fflush(stdout);
    std::_Exit(1);
  }
  // The command thread may still wait for input: leave without running destructors under it.
  std::fflush(stdout);
  std::_Exit(0);
}
