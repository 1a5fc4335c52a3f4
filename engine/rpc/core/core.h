// The engine RPC's routes over a running node: nineteen read, simulate and sign operations
// and the table (Routes) that names each with its arguments.
//
// The handlers keep nothing of their own beyond the handles of the node's parts, set once by
// SetHandles (StartRPC does it) before the server serves: every answer is computed from the
// node at the time of the call. Ledger reads work on a copy of the consensus state taken per
// call; reads of the pool go through its non-recording lookup or a private copy of its view,
// so no request changes the pool's cache or holds its lock while contract code runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/account/priv_account.h"
#include "engine/common/bytes.h"
#include "engine/rpc/core/types/responses.h"
#include "engine/rpc/server/rpc_func.h"
#include "engine/rpc/types/types.h"
#include "engine/state/genesis.h"
#include "engine/types/tx.h"

namespace blockchain {
class BlockStore;
}
namespace consensus {
class ConsensusReactor;
class ConsensusState;
}  // namespace consensus
namespace mempool {
class MempoolReactor;
}
namespace p2p {
class Switch;
}
namespace state {
class PrivValidator;
}

namespace rpc::core {

namespace ctypes = rpc::core::types;
template <class T>
using Result = rpc::types::Result<T>;

// Simulated calls running at once; more wait up to kSimulationWaitSeconds for a slot.
inline constexpr int kMaxSimulations = 2;
inline constexpr int kSimulationWaitSeconds = 10;
// The most block metas one "blockchain" request answers.
inline constexpr uint64_t kMaxBlockchainInfoMetas = 1000;
// The most accounts one "list_accounts" answer holds, and the most bytes of their code
// together; a ledger beyond either is refused with an error rather than built into one
// response (the answer has no field that could say a list was cut).
inline constexpr size_t kMaxListedAccounts = 10000;
inline constexpr size_t kMaxListedAccountsCodeBytes = size_t{4} << 20;
// The most items one "dump_storage" answer holds; a larger storage is refused likewise.
inline constexpr size_t kMaxDumpedStorageItems = 10000;
// The most entries one "list_names" answer holds, and the most bytes of their data together
// (each entry may carry up to 64 KiB of it); a registry beyond either is refused likewise.
inline constexpr size_t kMaxListedNames = 10000;
inline constexpr size_t kMaxListedNamesDataBytes = size_t{4} << 20;

// Registers the configuration hook (it keeps the applied configuration) and makes the module
// logger ("module" = "rpc"). Idempotent.
void Init();

// The node's parts the handlers read. consensusReactor is kept for completeness; no route
// reads it.
struct NodeParts {
  std::shared_ptr<blockchain::BlockStore> blockStore;
  std::shared_ptr<consensus::ConsensusState> consensusState;
  std::shared_ptr<consensus::ConsensusReactor> consensusReactor;
  std::shared_ptr<mempool::MempoolReactor> mempoolReactor;
  std::shared_ptr<p2p::Switch> p2pSwitch;
  std::shared_ptr<state::PrivValidator> privValidator;
};

// Sets the handles. Also builds the genesis state of "genesis_file" once over a throw-away
// store and keeps its hash (or the build's error) for "status", and forgets a genesis
// document read before. REQUIRES: Init ran and the configuration was applied; every part
// but consensusReactor is set.
void SetHandles(NodeParts parts);

// The route table, built once.
const server::FuncMap& Routes();

// The handlers, as the table reaches them. REQUIRES: SetHandles ran.
Result<std::shared_ptr<ctypes::ResponseStatus>> Status();
Result<std::shared_ptr<ctypes::ResponseNetInfo>> NetInfo();
Result<std::shared_ptr<ctypes::ResponseBlockchainInfo>> BlockchainInfo(uint64_t minHeight,
                                                                       uint64_t maxHeight);
Result<std::shared_ptr<state::GenesisDoc>> Genesis();
Result<std::shared_ptr<ctypes::ResponseGetBlock>> GetBlock(uint64_t height);
Result<std::shared_ptr<account::Account>> GetAccount(common::Bytes address);
Result<std::shared_ptr<ctypes::ResponseGetStorage>> GetStorage(common::Bytes address,
                                                               common::Bytes key);
Result<std::shared_ptr<ctypes::ResponseCall>> Call(common::Bytes address, common::Bytes data);
Result<std::shared_ptr<ctypes::ResponseCall>> CallCode(common::Bytes code, common::Bytes data);
Result<std::shared_ptr<ctypes::ResponseListValidators>> ListValidators();
Result<std::shared_ptr<ctypes::ResponseDumpConsensusState>> DumpConsensusState();
Result<std::shared_ptr<ctypes::ResponseDumpStorage>> DumpStorage(common::Bytes address);
Result<std::shared_ptr<ctypes::Receipt>> BroadcastTx(std::shared_ptr<::types::Tx> tx);
Result<std::vector<std::shared_ptr<::types::Tx>>> ListUnconfirmedTxs();
Result<std::shared_ptr<ctypes::ResponseListAccounts>> ListAccounts();
Result<std::shared_ptr<::types::NameRegEntry>> GetName(std::string name);
Result<std::shared_ptr<ctypes::ResponseListNames>> ListNames();
Result<std::shared_ptr<account::PrivAccount>> GenPrivAccount();
Result<std::shared_ptr<::types::Tx>> SignTx(
    std::shared_ptr<::types::Tx> tx,
    std::vector<std::shared_ptr<account::PrivAccount>> privAccounts);

// The window BlockchainInfo answers for a store of height storeHeight: maxHeight 0 or above
// the store becomes the store's height; minHeight 0 becomes maxHeight - 20 (signed, at least
// 1); a window of more than kMaxBlockchainInfoMetas heights keeps the top ones. Empty when
// the result's min exceeds its max.
struct HeightWindow {
  uint64_t minHeight = 0;
  uint64_t maxHeight = 0;
};
HeightWindow BlockchainWindow(uint64_t minHeight, uint64_t maxHeight, uint64_t storeHeight);

}  // namespace rpc::core
