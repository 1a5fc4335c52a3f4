/*
 * Assembles the pipe from the node's handles and keeps the applied configuration for its parts.
 * Init registers a hook that stores each configuration it is given, Config hands out the current
 * one, and configString reads single texts from it. NewPipe uses the genesis path found that way,
 * so the hook and the configuration have to be in place before it is called.
 */
#include "kelvodb/pipe/pipe.h"

#include <atomic>
#include <mutex>

#include "engine/db/mem_db.h"
#include "engine/state/genesis.h"
#include "kelvodb/pipe/pipe_internal.h"

namespace kelvodb::pipe {

namespace {

// Guards the stored pointer: the hook replaces it and Config copies it under this lock.
std::mutex configMu;
config::ConfigPtr& storedConfig() {
  // Allocated once and not freed, so it can still be used while other static objects are destroyed
  // at exit.
  static config::ConfigPtr* c = new config::ConfigPtr;
  return *c;
}

class pipeImpl final : public Pipe {
 public:
  explicit pipeImpl(NodeParts node, Result<common::Bytes> genesisHash)
      : accounts_(node.Consensus, node.Pool),
        blockchain_(node.BlockStore, std::move(genesisHash)),
        consensus_(node.Consensus),
        events_(node.EventSwitch),
        net_(node.Net),
        txs_(node.Consensus, node.Pool, &events_) {}

  AccountsPart& Accounts() override { return accounts_; }
  pipe::Blockchain& Blockchain() override { return blockchain_; }
  pipe::Consensus& Consensus() override { return consensus_; }
  pipe::EventEmitter& Events() override { return events_; }
  pipe::Net& Net() override { return net_; }
  pipe::Transactor& Transactor() override { return txs_; }

 private:
  detail::accounts accounts_;
  detail::blockchain blockchain_;
  detail::consensus consensus_;
  // Declared before txs_, which receives its address, so it is built earlier and destroyed later.
  detail::events events_;
  detail::network net_;
  detail::transactor txs_;
};

// The genesis state built afresh over a throw-away store; its hash. Reading the file once
// keeps the answer that of the chain this node runs, whatever happens to the file later.
Result<common::Bytes> computeGenesisHash() {
  std::string path = detail::configString("genesis_file");
  try {
    auto st = state::MakeGenesisStateFromFile(db::NewMemDB(), path);
    return {st->Hash(), common::Error()};
  } catch (const std::exception& e) {
    return {{}, common::Error(e.what())};
  }
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    config::OnConfig([](const config::ConfigPtr& c) {
      std::scoped_lock lock(configMu);
      storedConfig() = c;
    });
  });
}

config::ConfigPtr Config() {
  std::scoped_lock lock(configMu);
  return storedConfig();
}

namespace detail {

std::string configString(const std::string& key) {
  // One copy serves both questions, so a configuration applied in between cannot separate IsSet
  // from GetString. No configuration, an unset key and a panic in GetString all give "".
  config::ConfigPtr c = Config();
  if (!c || !c->IsSet(key)) return "";
  try {
    return c->GetString(key);
  } catch (const common::Panic&) {
    return "";
  }
}

}  // namespace detail

std::shared_ptr<Pipe> NewPipe(NodeParts node) {
  if (!node.Consensus || !node.Pool || !node.BlockStore || !node.Net || !node.EventSwitch) {
    throw common::Panic("NewPipe: a part of the node is missing");
  }
  return std::make_shared<pipeImpl>(std::move(node), computeGenesisHash());
}

}  // namespace kelvodb::pipe
