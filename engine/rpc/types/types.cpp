/*
 * Turns JSON text into request records and writes answers and event pushes as JSON. Both readers
 * parse the whole text, fill a local record and move it into the caller's at the end, so an error
 * leaves out as it was. The writers append straight to the JSONWriter's buffer and give up once a
 * nested value sets w.err, so the caller has to check w.err before using the text.
 */
#include "engine/rpc/types/types.h"

#include <limits>

#include "engine/binary/json_text.h"
#include "engine/types/block.h"
#include "engine/types/events.h"
#include "engine/types/tx.h"

namespace rpc::types {

namespace {

const char* kindOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Covers signed, unsigned and floating numbers, the only other kinds that parsing text yields.
    default:
      return "number";
  }
}

common::Error wrongKind(const nlohmann::json& j, std::string_view record, std::string_view field,
                        std::string_view want) {
  return common::Error("json: cannot unmarshal " + std::string(kindOf(j)) + " into field " +
                       std::string(record) + "." + std::string(field) + " of type " +
                       std::string(want));
}

// Turns the parser's exceptions into an error value. Empty text and anything left after the first
// value count as syntax errors too.
bool parse(std::string_view text, nlohmann::json& out, common::Error& err) {
  try {
    out = nlohmann::json::parse(text.begin(), text.end());
    return true;
  } catch (const nlohmann::json::exception& e) {
    err = common::Error(e.what());
    return false;
  }
}

// A string member, or null (left as it is).
common::Error readString(const nlohmann::json& obj, const char* key, std::string_view record,
                         std::string& out) {
  auto it = obj.find(key);
  // An absent member counts as null: a request without "method" is read with an empty Method and
  // no error.
  if (it == obj.end() || it->is_null()) return common::Error();
  if (!it->is_string()) return wrongKind(*it, record, key, "string");
  out = it->get<std::string>();
  return common::Error();
}

}  // namespace

common::Error ReadRPCRequest(std::string_view body, RPCRequest& out) {
  nlohmann::json doc;
  common::Error err;
  if (!parse(body, doc, err)) return err;
  RPCRequest req;
  if (doc.is_null()) {
    out = std::move(req);
    return common::Error();
  }
  if (!doc.is_object()) {
    return common::Error("json: cannot unmarshal " + std::string(kindOf(doc)) +
                         " into a value of type RPCRequest");
  }
  if ((err = readString(doc, "jsonrpc", "RPCRequest", req.JSONRPC))) return err;
  if ((err = readString(doc, "method", "RPCRequest", req.Method))) return err;
  if (auto it = doc.find("params"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return wrongKind(*it, "RPCRequest", "params", "[]interface {}");
    req.Params = std::move(*it);
  }
  if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
    // The parser holds a non-negative integer as unsigned and a negative one as signed, and
    // is_number_integer is true for both. So -7 takes this branch and 7 the next one.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      req.Id = it->get<int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      req.Id = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number()) {
      // Reached by 9223372036854775808, one above the int64 maximum, and by numbers held as
      // floating point, such as 1.5 or 1e3, even when their value is whole.
      return common::Error("json: cannot unmarshal number " + it->dump() +
                           " into field RPCRequest.id of type int64");
    } else {
      return wrongKind(*it, "RPCRequest", "id", "int64");
    }
  }
  out = std::move(req);
  return common::Error();
}

void RPCResponse::WriteJSON(binary::JSONWriter& w) const {
  w.out.append("{\"result\":");
  if (Result) {
    Result->WriteJSON(w);
    if (w.err) return;
  } else {
    w.out.append("{}");
  }
  w.out.append(",\"error\":");
  binary::AppendJSONString(w.out, Error);
  w.out.append(",\"id\":");
  binary::AppendJSONString(w.out, Id);
  w.out.append(",\"jsonrpc\":");
  binary::AppendJSONString(w.out, JSONRPC);
  w.out.push_back('}');
}

RPCResponse NewRPCResponse(std::shared_ptr<const Value> result, std::string error) {
  RPCResponse r;
  r.Result = std::move(result);
  r.Error = std::move(error);
  return r;
}

common::Error ReadWSRequest(std::string_view text, WSRequest& out) {
  nlohmann::json doc;
  common::Error err;
  if (!parse(text, doc, err)) return err;
  WSRequest req;
  // A top-level null skips the member reads and gives a request with empty Type and Event.
  if (!doc.is_null()) {
    if (!doc.is_object()) {
      return common::Error("json: cannot unmarshal " + std::string(kindOf(doc)) +
                           " into a value of type WSRequest");
    }
    if ((err = readString(doc, "type", "WSRequest", req.Type))) return err;
    if ((err = readString(doc, "event", "WSRequest", req.Event))) return err;
  }
  out = std::move(req);
  return common::Error();
}

namespace {

// Writes data when it holds a shared_ptr to one of Ts; false when it holds none of them.
template <class... Ts>
bool writeShared(const events::EventData& data, binary::JSONWriter& w) {
  // The fold over || tries the types in order and stops at the first match. any_cast wants the
  // exact type stored, so each type is tried as a pointer to mutable and to const; a record stored
  // by value is not found.
  return ([&] {
    if (const auto* p = std::any_cast<std::shared_ptr<Ts>>(&data)) {
      binary::WriteJSONTo(*p, w);
      return true;
    }
    if (const auto* p = std::any_cast<std::shared_ptr<const Ts>>(&data)) {
      binary::WriteJSONTo(*p, w);
      return true;
    }
    return false;
  }() || ...);
}

}  // namespace

void WriteEventDataJSON(const events::EventData& data, binary::JSONWriter& w) {
  if (w.err) return;
  if (!data.has_value()) {
    w.out.append("null");
    return;
  }
  // The match is on the pointer type stored, not on the object behind it: a SendTx put in as
  // shared_ptr<Tx> is found through Tx, one put in as shared_ptr<SendTx> through SendTx.
  if (writeShared<::types::Block, ::types::EventMsgCallTx, ::types::EventMsgCall, ::types::Tx,
                  ::types::SendTx, ::types::CallTx, ::types::NameTx, ::types::BondTx,
                  ::types::UnbondTx, ::types::RebondTx, ::types::DupeoutTx>(data, w)) {
    return;
  }
  // Nothing has been appended for the data here. A new kind of event data has to join the list
  // above, or pushing it ends in this error.
  w.err = common::Errorf("Unexpected event data type %s", data.type().name());
}

void WSResponse::WriteJSON(binary::JSONWriter& w) const {
  w.out.append("{\"event\":");
  binary::AppendJSONString(w.out, Event);
  w.out.append(",\"data\":");
  WriteEventDataJSON(Data, w);
  // The text then breaks off inside the object and is not valid JSON.
  if (w.err) return;
  w.out.append(",\"error\":");
  binary::AppendJSONString(w.out, Error);
  w.out.push_back('}');
}

}  // namespace rpc::types
