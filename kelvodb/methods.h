// The JSON-RPC method table shared by the HTTP and the WebSocket services: 28 handlers, each
// decoding its "params" with the codec, calling one operation of the pipe and handing back
// the result, a JSON-RPC error code and an error. Handlers write nothing to the client.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/account/priv_account.h"
#include "engine/binary/field.h"
#include "engine/common/error.h"
#include "engine/types/tx.h"
#include "kelvodb/pipe/pipe.h"
#include "rpc/rpc.h"

namespace kelvodb {

// The JSON-RPC 2.0 error codes.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

struct HandlerResult {
  rpc::Value result;  // empty on error
  int64_t code = 0;   // 0 on success
  common::Error err;  // empty on success
};

// requester: what answers the client (the HTTP response, or the WebSocket session); only
// the WebSocket event subscription reads it.
using RequestHandlerFunc =
    std::function<HandlerResult(const rpc::RPCRequest& request, const std::any& requester)>;
using MethodTable = std::unordered_map<std::string, RequestHandlerFunc>;

// Parameter records; each is a JSON object in "params", byte strings as hex text.
struct AccountsParam {
  std::vector<pipe::FilterData> Filters;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("filters", &AccountsParam::Filters));
  }
};
struct AddressParam {
  common::Bytes Address;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &AddressParam::Address));
  }
};
struct BlocksParam {
  std::vector<pipe::FilterData> Filters;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("filters", &BlocksParam::Filters));
  }
};
struct CallCodeParam {
  common::Bytes Code;
  common::Bytes Data;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("code", &CallCodeParam::Code),
                           binary::Field("data", &CallCodeParam::Data));
  }
};
struct CallParam {
  common::Bytes Address;
  common::Bytes Data;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &CallParam::Address),
                           binary::Field("data", &CallParam::Data));
  }
};
struct EventIdParam {
  std::string EventId;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("event_id", &EventIdParam::EventId));
  }
};
struct HeightParam {
  uint64_t Height = 0;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("height", &HeightParam::Height, binary::kVarint));
  }
};
struct PeerParam {
  std::string Address;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &PeerParam::Address));
  }
};
struct PrivKeyParam {
  common::Bytes PrivKey;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("priv_key", &PrivKeyParam::PrivKey));
  }
};
// "tx" takes a call transaction as "kelvodb.broadcastTx" does (object or tagged form).
struct SignTxParam {
  std::shared_ptr<types::CallTx> Tx;  // may be absent
  std::vector<std::shared_ptr<account::PrivAccount>> PrivAccounts;
  void ReadJSON(const nlohmann::json& g, common::Error& err);
};
struct StorageAtParam {
  common::Bytes Address;
  common::Bytes Key;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &StorageAtParam::Address),
                           binary::Field("key", &StorageAtParam::Key));
  }
};
struct SubIdParam {
  std::string SubId;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("sub_id", &SubIdParam::SubId));
  }
};
struct TransactParam {
  common::Bytes PrivKey;
  common::Bytes Data;
  common::Bytes Address;
  uint64_t Fee = 0;
  uint64_t GasLimit = 0;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("priv_key", &TransactParam::PrivKey),
                           binary::Field("data", &TransactParam::Data),
                           binary::Field("address", &TransactParam::Address),
                           binary::Field("fee", &TransactParam::Fee),
                           binary::Field("gas_limit", &TransactParam::GasLimit));
  }
};

// The params of "kelvodb.broadcastTx": a call transaction, either its object alone or in
// the codec's tagged form [2, object].
struct BroadcastTxParam {
  std::shared_ptr<types::CallTx> Tx;
  void ReadJSON(const nlohmann::json& g, common::Error& err);
};

class KelvoDbMethods {
 public:
  // REQUIRES: codec and pipe are not null; both outlive the returned handlers.
  KelvoDbMethods(std::shared_ptr<rpc::Codec> codec, std::shared_ptr<pipe::Pipe> pipe);

  // A new map with the 28 methods, every name prefixed "kelvodb.".
  MethodTable getMethods() const;

 private:
  std::shared_ptr<rpc::Codec> codec_;
  std::shared_ptr<pipe::Pipe> pipe_;
};

// 32 bytes of the system's secure random source as 64 upper-case hex digits.
std::pair<std::string, common::Error> generateSubId();

// Where the trace lines of the API ("Result: ...", "ACCOUNT LIST REQUEST: ...") go;
// standard output by default. REQUIRES: out stays open while it is set.
void SetTraceOutput(FILE* out);
// Writes text and a line end to the trace output as one write.
void TraceLine(const std::string& text);

}  // namespace kelvodb
