/*
 * Builds the table of handlers that link JSON-RPC requests to pipe operations, and holds the trace
 * output they share with the services. Most handlers come from withParams or noParams: the first
 * decodes the params into a record, the second ignores them, and both run a small function that
 * calls the pipe. fromResult then turns the pipe's answer into a HandlerResult, after wrap has put
 * a bare value into a record where needed. A decoding failure gives kInvalidParams and a pipe
 * failure kInternalError, so the code tells a client which stage refused the request.
 */
#include "kelvodb/methods.h"

#include <atomic>
#include <cstdio>

#include "engine/common/bytes.h"
#include "engine/common/os.h"

namespace kelvodb {

namespace {

// Null stands for standard output. The atomic covers the pointer alone, so the output can be
// switched while other threads trace, but not closed while one may still be writing to it.
std::atomic<FILE*> traceOut{nullptr};

template <class T>
HandlerResult fromResult(pipe::Result<T> r) {
  // Every pipe error gets the same code, including those caused by the client's values, such as a
  // block height of 0.
  if (r.err) return {rpc::Value(), kInternalError, r.err};
  return {rpc::Value::Of(std::move(r.value)), 0, common::Error()};
}

// A handler that decodes "params" into a fresh P with the codec and then runs op(P&).
template <class P, class Op>
RequestHandlerFunc withParams(std::shared_ptr<rpc::Codec> codec, Op op) {
  return [codec = std::move(codec), op = std::move(op)](const rpc::RPCRequest& req,
                                                        const std::any&) -> HandlerResult {
    // A new record for each call, so concurrent requests share no params. It lives until op
    // returns, which lets op take it by reference and overwrite it.
    P param{};
    if (common::Error err = codec->DecodeBytes(rpc::Target(param), req.Params)) {
      return {rpc::Value(), kInvalidParams, err};
    }
    return op(param);
  };
}

// A handler whose method takes no params: whatever "params" holds is not looked at.
template <class Op>
RequestHandlerFunc noParams(Op op) {
  return [op = std::move(op)](const rpc::RPCRequest&, const std::any&) -> HandlerResult {
    return op();
  };
}

// Gives a bare value a named member in the answer: the chain id is sent as {"chain_id":"..."} and
// not as a plain string. An error passes through with an empty Wrapper.
template <class Wrapper, class T>
pipe::Result<Wrapper> wrap(pipe::Result<T> r) {
  if (r.err) return {Wrapper{}, r.err};
  return {Wrapper{std::move(r.value)}, common::Error()};
}

// The request as the trace shows it: its members in JSON, params as sent.
std::string requestText(const rpc::RPCRequest& req) {
  binary::JSONWriter w;
  w.out.append("{\"jsonrpc\":");
  binary::AppendJSONString(w.out, req.JSONRPC);
  w.out.append(",\"method\":");
  binary::AppendJSONString(w.out, req.Method);
  w.out.append(",\"params\":");
  // The params go in as raw text, without quoting or redaction, so this must not be used for
  // methods whose params carry keys; getAccounts is the one caller. Empty params become null to
  // keep the line valid JSON.
  w.out.append(req.Params.empty() ? "null" : req.Params);
  w.out.append(",\"id\":");
  req.Id.WriteJSON(w);
  w.out.push_back('}');
  // A member of a local is not moved by a plain return, so std::move avoids a copy of the text.
  return std::move(w.out);
}

}  // namespace

// Passing null switches back to standard output.
void SetTraceOutput(FILE* out) { traceOut.store(out); }

void TraceLine(const std::string& text) {
  FILE* out = traceOut.load();
  if (out == nullptr) out = stdout;
  std::string line = text;
  // The line end is joined to the text first, so that one fwrite carries both and lines from
  // several threads do not mix.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  // Flushing each line makes it visible at once to whoever reads the output, at the cost of one
  // flush per line.
  std::fflush(out);
}

void BroadcastTxParam::ReadJSON(const nlohmann::json& g, common::Error& err) {
  // Tx is set before reading and stays non-null even when reading fails, so callers must go by err
  // and not by the pointer.
  Tx = std::make_shared<types::CallTx>();
  // An object is taken as the transaction's own members; any other JSON goes to the codec's
  // reader, which handles the tagged form [2, object].
  if (g.is_object()) {
    binary::detail::ReadJSONBody(*Tx, g, err, binary::kNone);
  } else {
    binary::ReadJSONObject(*Tx, g, err);
  }
}

void SignTxParam::ReadJSON(const nlohmann::json& g, common::Error& err) {
  if (!g.is_object()) {
    err = common::Errorf("Expected map but got type %s", binary::detail::JSONKind(g).c_str());
    return;
  }
  auto tx = g.find("tx");
  // An absent or null "tx" is no error here: Tx stays null and is passed on to SignTx like that.
  if (tx != g.end() && !tx->is_null()) {
    // Reading through BroadcastTxParam keeps the accepted forms of a transaction the same for both
    // methods.
    BroadcastTxParam t;
    t.ReadJSON(*tx, err);
    Tx = std::move(t.Tx);
  }
  auto accounts = g.find("priv_accounts");
  if (accounts != g.end()) binary::ReadJSONObject(PrivAccounts, *accounts, err);
}

// Turns a Panic from the random source into an error, so that the caller can refuse one
// subscription instead of being unwound by the exception.
std::pair<std::string, common::Error> generateSubId() {
  try {
    return {common::HexUpper(common::CRandBytes(32)), common::Error()};
  } catch (const common::Panic& e) {
    return {"", common::Error(e.what())};
  }
}

KelvoDbMethods::KelvoDbMethods(std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> p)
    : codec_(std::move(codec)), pipe_(std::move(p)) {}

MethodTable KelvoDbMethods::getMethods() const {
  // The handlers capture these shared pointers by value and never this, so the table stays usable
  // after the KelvoDbMethods object is gone.
  std::shared_ptr<pipe::Pipe> p = pipe_;
  std::shared_ptr<rpc::Codec> codec = codec_;
  MethodTable m;

  // Written out instead of using withParams because it traces around the decoding: the request
  // line appears even for params that cannot be decoded, the PARAMS line only after success.
  m["kelvodb.getAccounts"] = [p, codec](const rpc::RPCRequest& req,
                                        const std::any&) -> HandlerResult {
    TraceLine("ACCOUNT LIST REQUEST: " + requestText(req));
    AccountsParam param;
    if (common::Error err = codec->DecodeBytes(rpc::Target(param), req.Params)) {
      return {rpc::Value(), kInvalidParams, err};
    }
    TraceLine("PARAMS: " + binary::JSONString(param));
    return fromResult(p->Accounts().Accounts(param.Filters));
  };
  m["kelvodb.getAccount"] = withParams<AddressParam>(
      codec, [p](AddressParam& a) { return fromResult(p->Accounts().Account(a.Address)); });
  m["kelvodb.getStorage"] = withParams<AddressParam>(
      codec, [p](AddressParam& a) { return fromResult(p->Accounts().Storage(a.Address)); });
  m["kelvodb.getStorageAt"] = withParams<StorageAtParam>(codec, [p](StorageAtParam& a) {
    return fromResult(p->Accounts().StorageAt(a.Address, a.Key));
  });
  m["kelvodb.genPrivAccount"] =
      noParams([p] { return fromResult(p->Accounts().GenPrivAccount()); });
  m["kelvodb.genPrivAccountFromKey"] = withParams<PrivKeyParam>(codec, [p](PrivKeyParam& a) {
    // The result is kept in r so that the decoded key can be overwritten with zeros between its
    // use and the return.
    auto r = p->Accounts().GenPrivAccountFromKey(a.PrivKey);
    std::fill(a.PrivKey.begin(), a.PrivKey.end(), 0);
    return fromResult(std::move(r));
  });

  m["kelvodb.getBlockchainInfo"] = noParams([p] { return fromResult(p->Blockchain().Info()); });
  m["kelvodb.getGenesisHash"] =
      noParams([p] { return fromResult(wrap<pipe::GenesisHash>(p->Blockchain().GenesisHash())); });
  m["kelvodb.getLatestBlockHeight"] = noParams([p] {
    return fromResult(wrap<pipe::LatestBlockHeight>(p->Blockchain().LatestBlockHeight()));
  });
  m["kelvodb.getLatestBlock"] = noParams([p] { return fromResult(p->Blockchain().LatestBlock()); });
  m["kelvodb.getBlocks"] = withParams<BlocksParam>(
      codec, [p](BlocksParam& a) { return fromResult(p->Blockchain().Blocks(a.Filters)); });
  m["kelvodb.getBlock"] = withParams<HeightParam>(
      codec, [p](HeightParam& a) { return fromResult(p->Blockchain().Block(a.Height)); });
  m["kelvodb.getChainId"] =
      noParams([p] { return fromResult(wrap<pipe::ChainId>(p->Blockchain().ChainId())); });

  m["kelvodb.getConsensusState"] = noParams([p] { return fromResult(p->Consensus().State()); });
  m["kelvodb.getValidators"] = noParams([p] { return fromResult(p->Consensus().Validators()); });

  m["kelvodb.getNetworkInfo"] = noParams([p] { return fromResult(p->Net().Info()); });
  m["kelvodb.getClientVersion"] =
      noParams([p] { return fromResult(wrap<pipe::ClientVersion>(p->Net().ClientVersion())); });
  m["kelvodb.getMoniker"] =
      noParams([p] { return fromResult(wrap<pipe::Moniker>(p->Net().Moniker())); });
  m["kelvodb.isListening"] =
      noParams([p] { return fromResult(wrap<pipe::Listening>(p->Net().Listening())); });
  m["kelvodb.getListeners"] =
      noParams([p] { return fromResult(wrap<pipe::Listeners>(p->Net().Listeners())); });
  m["kelvodb.getPeers"] = noParams([p] { return fromResult(p->Net().Peers()); });
  m["kelvodb.getPeer"] = withParams<PeerParam>(
      codec, [p](PeerParam& a) { return fromResult(p->Net().Peer(a.Address)); });

  m["kelvodb.call"] = withParams<CallParam>(
      codec, [p](CallParam& a) { return fromResult(p->Transactor().Call(a.Address, a.Data)); });
  // Code and Data have the same type, so swapping them would still compile.
  m["kelvodb.callCode"] = withParams<CallCodeParam>(codec, [p](CallCodeParam& a) {
    return fromResult(p->Transactor().CallCode(a.Code, a.Data));
  });
  m["kelvodb.broadcastTx"] = withParams<BroadcastTxParam>(
      codec, [p](BroadcastTxParam& a) { return fromResult(p->Transactor().BroadcastTx(a.Tx)); });
  m["kelvodb.getUnconfirmedTxs"] =
      noParams([p] { return fromResult(p->Transactor().UnconfirmedTxs()); });
  m["kelvodb.signTx"] = withParams<SignTxParam>(codec, [p](SignTxParam& a) {
    return fromResult(p->Transactor().SignTx(a.Tx, a.PrivAccounts));
  });
  m["kelvodb.transact"] = withParams<TransactParam>(codec, [p](TransactParam& a) {
    // The argument order differs from the member order of TransactParam, which has Data before
    // Address and Fee before GasLimit. Both pairs share a type, so the compiler would not notice a
    // swap.
    auto r = p->Transactor().Transact(a.PrivKey, a.Address, a.Data, a.GasLimit, a.Fee);
    std::fill(a.PrivKey.begin(), a.PrivKey.end(), 0);
    return fromResult(std::move(r));
  });
  return m;
}

}  // namespace kelvodb
