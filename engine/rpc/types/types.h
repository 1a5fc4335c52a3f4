// Records of the engine RPC's wire: the JSON-RPC request and response of the URL and JSON-RPC
// endpoints, and the request and push of the event WebSocket.
//
// Requests are read with a plain JSON reader (ids are integers; params stay parsed JSON until
// the handler's codec reads them); answers are written in the engine codec's JSON form.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "engine/binary/json.h"
#include "engine/common/error.h"
#include "engine/events/fireable.h"

namespace rpc::types {

// A handler's answer: the result, meaningful only while Err is empty.
template <class T>
struct Result {
  T Value{};
  common::Error Err;
};

// A value in the engine codec's JSON form, whatever its type.
class Value {
 public:
  virtual ~Value() = default;
  virtual void WriteJSON(binary::JSONWriter& w) const = 0;
};

template <class T>
class TypedValue final : public Value {
 public:
  explicit TypedValue(T v) : v_(std::move(v)) {}
  void WriteJSON(binary::JSONWriter& w) const override { binary::WriteJSONTo(v_, w); }
  const T& Get() const { return v_; }

 private:
  T v_;
};

template <class T>
std::shared_ptr<const Value> MakeValue(T v) {
  return std::make_shared<const TypedValue<T>>(std::move(v));
}

// What a JSON-RPC client sends. "id" is read (an integer or null) and never used.
struct RPCRequest {
  std::string JSONRPC;
  std::string Method;
  nlohmann::json Params = nlohmann::json::array();  // always an array
  int64_t Id = 0;
};

// Fills out from a request body. The error is the JSON reader's text, or names the member of
// the wrong kind ("params" must be an array or null, "id" an integer that fits 64 bits or
// null, "jsonrpc" and "method" a string or null); a top-level null gives the empty request.
common::Error ReadRPCRequest(std::string_view body, RPCRequest& out);

// The answer of both endpoints, written as {"result":...,"error":"...","id":"","jsonrpc":"2.0"}.
// A handler may also throw one as an abort: it is then sent as it is, with status 200.
struct RPCResponse {
  std::shared_ptr<const Value> Result;  // null: written as {}
  std::string Error;
  std::string Id;
  std::string JSONRPC = "2.0";

  // Appends the JSON form; a result that cannot be written leaves w.err set and w.out cut
  // where it failed.
  void WriteJSON(binary::JSONWriter& w) const;
};

// "jsonrpc" "2.0", "id" "", the error text, and the result (null: an empty object).
RPCResponse NewRPCResponse(std::shared_ptr<const Value> result, std::string error);

// What an event WebSocket client sends: {"type": "subscribe"|"unsubscribe", "event": name}.
struct WSRequest {
  std::string Type;
  std::string Event;
};

// Fills out from one message; errors as ReadRPCRequest's (both members take a string or null).
common::Error ReadWSRequest(std::string_view text, WSRequest& out);

// What the node pushes: an event with its data, or an error reply (empty Event, no Data).
struct WSResponse {
  std::string Event;
  events::EventData Data;
  std::string Error;

  // {"event":...,"data":...,"error":...}; the data in the codec's JSON form. Data of a kind
  // that has no JSON form sets w.err.
  void WriteJSON(binary::JSONWriter& w) const;
};

// Appends the JSON form of event data: null when empty, otherwise the record it holds (a
// shared_ptr to a block, a transaction or a call event). Other kinds set w.err.
void WriteEventDataJSON(const events::EventData& data, binary::JSONWriter& w);

}  // namespace rpc::types
