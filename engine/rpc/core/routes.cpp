/*
 * Builds the table from RPC method names to handlers. The names listed with a handler serve as URL
 * query names, and their order is that of the JSON-RPC params, so both must follow the handler's
 * parameters.
 */
#include "engine/rpc/core/core.h"

namespace rpc::core {

const server::FuncMap& Routes() {
  // Initialisation of a local static runs once even with concurrent first callers. The map is
  // never deleted, so the returned reference stays valid during program exit.
  static const server::FuncMap* routes = [] {
    using server::NewRPCFunc;
    auto* m = new server::FuncMap;
    (*m)["status"] = NewRPCFunc(Status, {});
    (*m)["net_info"] = NewRPCFunc(NetInfo, {});
    (*m)["blockchain"] = NewRPCFunc(BlockchainInfo, {"minHeight", "maxHeight"});
    (*m)["genesis"] = NewRPCFunc(Genesis, {});
    (*m)["get_block"] = NewRPCFunc(GetBlock, {"height"});
    (*m)["get_account"] = NewRPCFunc(GetAccount, {"address"});
    (*m)["get_storage"] = NewRPCFunc(GetStorage, {"address", "key"});
    (*m)["call"] = NewRPCFunc(Call, {"address", "data"});
    (*m)["call_code"] = NewRPCFunc(CallCode, {"code", "data"});
    (*m)["list_validators"] = NewRPCFunc(ListValidators, {});
    (*m)["dump_consensus_state"] = NewRPCFunc(DumpConsensusState, {});
    (*m)["dump_storage"] = NewRPCFunc(DumpStorage, {"address"});
    (*m)["broadcast_tx"] = NewRPCFunc(BroadcastTx, {"tx"});
    (*m)["list_unconfirmed_txs"] = NewRPCFunc(ListUnconfirmedTxs, {});
    (*m)["list_accounts"] = NewRPCFunc(ListAccounts, {});
    (*m)["get_name"] = NewRPCFunc(GetName, {"name"});
    (*m)["list_names"] = NewRPCFunc(ListNames, {});
    (*m)["unsafe/gen_priv_account"] = NewRPCFunc(GenPrivAccount, {});
    (*m)["unsafe/sign_tx"] = NewRPCFunc(SignTx, {"tx", "privAccounts"});
    return m;
  }();
  return *routes;
}

}  // namespace rpc::core
