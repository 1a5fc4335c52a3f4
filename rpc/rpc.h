// JSON-RPC 2.0 records of the client API, shared by the HTTP and the WebSocket services.
//
// A request id is a JSON string or a JSON number (what generic clients send); the answer
// carries it back as received: a string as the same string, a number as the same number
// text. An absent or null id is the empty string. The other JSON kinds are refused when the
// request is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/binary/json.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/io.h"
#include "rpc/value.h"

namespace rpc {

struct RPCId {
  std::string text;     // the string's value, or the number's text as sent
  bool number = false;  // text is a JSON number token

  static RPCId String(std::string s) { return RPCId{std::move(s), false}; }
  bool Empty() const { return text.empty() && !number; }
  // The JSON form: a JSON string, or the number text unchanged.
  void WriteJSON(binary::JSONWriter& w) const;
  friend bool operator==(const RPCId&, const RPCId&) = default;
};

struct RPCRequest {
  std::string JSONRPC;  // "jsonrpc"; must be "2.0" (checked by the services)
  std::string Method;   // "method"
  std::string Params;   // "params": the raw JSON text as sent; empty when absent
  RPCId Id;             // "id"
};

struct RPCError {
  int64_t Code = 0;
  std::string Message;
};

// Written as {"result":...,"error":...,"id":...,"jsonrpc":"2.0"}, members in that order.
struct RPCResponse final : public Encodable {
  Value Result;                   // null in an error response
  std::optional<RPCError> Error;  // null in a success response
  RPCId Id;
  std::string JSONRPC = "2.0";

  void WriteJSON(binary::JSONWriter& w) const override;
  void WriteTrace(binary::JSONWriter& w) const override;
  bool Redacts() const override { return Result.Redacts(); }

 private:
  void write(binary::JSONWriter& w, bool trace) const;
};

RPCResponse NewRPCResponse(RPCId id, Value result);
RPCResponse NewRPCErrorResponse(RPCId id, int64_t code, std::string message);

// Reads one request record from text. With trailing false, text after the first JSON value
// is ignored; with true, anything but white space after it is an error. The error is the
// JSON reader's text, or names a member of the wrong kind ("jsonrpc" and "method" take a
// string or null, "id" a string, a number or null); nothing is filled then. A top-level null
// gives the empty record.
common::Error ReadRequest(std::string_view text, bool trailing, RPCRequest& out);

// The API codec: the engine's JSON form of values (byte strings as upper-case hex, tagged
// interface values as [type byte, value], times in the engine's layout).
class Codec {
 public:
  virtual ~Codec() = default;
  // Reads r to its end and fills v from those bytes.
  virtual common::Error Decode(const Target& v, common::Reader& r) = 0;
  // Fills v from the bytes; empty input is a parse error.
  virtual common::Error DecodeBytes(const Target& v, std::string_view bytes) = 0;
  // Writes v's JSON form to w; the error is the writer's or the value's.
  virtual common::Error Encode(const Encodable& v, common::Writer& w) = 0;
  // v's JSON form. Throws common::Panic when v cannot be written.
  virtual std::string EncodeBytes(const Encodable& v) = 0;
};

}  // namespace rpc
