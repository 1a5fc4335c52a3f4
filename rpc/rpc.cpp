/*
 * Writes JSON-RPC responses and reads requests. ReadRequest goes over the text twice: a SAX pass
 * accepts or rejects the syntax without building a tree, then the skip helpers find where each
 * member's value begins and ends. The helpers do no syntax checks of their own, so they rely on
 * that first pass having succeeded. Working on slices of the text keeps number ids and params
 * exactly as they were sent.
 */
#include "rpc/rpc.h"

#include <utility>

#include "engine/binary/json_text.h"

namespace rpc {

void RPCId::WriteJSON(binary::JSONWriter& w) const {
  if (number) {
    w.out.append(text);
  } else {
    binary::AppendJSONString(w.out, text);
  }
}

// Both public writers come through here, so the two forms differ only in how Result is written;
// error, id and version are the same in a trace.
void RPCResponse::write(binary::JSONWriter& w, bool trace) const {
  w.out.append("{\"result\":");
  if (trace) {
    Result.WriteTrace(w);
  } else {
    Result.WriteJSON(w);
  }
  w.out.append(",\"error\":");
  if (Error) {
    w.out.append("{\"code\":");
    w.out.append(std::to_string(Error->Code));
    w.out.append(",\"message\":");
    binary::AppendJSONString(w.out, Error->Message);
    w.out.push_back('}');
  } else {
    w.out.append("null");
  }
  w.out.append(",\"id\":");
  Id.WriteJSON(w);
  w.out.append(",\"jsonrpc\":");
  binary::AppendJSONString(w.out, JSONRPC);
  w.out.push_back('}');
}

void RPCResponse::WriteJSON(binary::JSONWriter& w) const { write(w, false); }
void RPCResponse::WriteTrace(binary::JSONWriter& w) const { write(w, true); }

RPCResponse NewRPCResponse(RPCId id, Value result) {
  RPCResponse r;
  r.Result = std::move(result);
  r.Id = std::move(id);
  return r;
}

RPCResponse NewRPCErrorResponse(RPCId id, int64_t code, std::string message) {
  RPCResponse r;
  // Result stays an empty Value, which is written as null.
  r.Error = RPCError{code, std::move(message)};
  r.Id = std::move(id);
  return r;
}

namespace {

// Validates JSON without building anything; keeps the reader's error text.
class validator {
 public:
  using json = nlohmann::json;
  // Stays empty until parse_error is called; ReadRequest then falls back to a fixed message if
  // parsing failed without one.
  std::string error;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }
};

// Scanning of text already known to hold a valid JSON value at the scan position: only
// boundaries are found, so no check is repeated. Iterative, so nesting depth costs nothing.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWs(std::string_view t, size_t i) {
  while (i < t.size() && isWs(t[i])) ++i;
  return i;
}

// REQUIRES: t[i] == '"'. The index after the closing quote.
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped character, so an escaped quote does not end the string. In "a\"b"
      // the backslash at index 2 moves the scan to 4, and the quote at 5 gives 6.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds because validated text has them correctly paired. For
    // [1,{"y":"}"}] the depth goes 1, 2, 1, 0; the brace inside the string is skipped and never
    // counted.
    int depth = 0;
    while (i < t.size()) {
      c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isWs(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

// The text of a string token (quotes included).
std::string decodeString(std::string_view token) {
  std::string_view inner = token.substr(1, token.size() - 2);
  // Without a backslash the inner text is already the value; only escapes need the parser.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return nlohmann::json::parse(token).get<std::string>();
}

const char* kindOf(char first) {
  switch (first) {
    case '"':
      return "string";
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "bool";
    case '{':
      return "object";
    case '[':
      return "array";
    default:
      return "number";
  }
}

common::Error wrongKind(const char* member, const char* want, char first) {
  return common::Errorf("cannot read %s into member \"%s\" of the request (want %s)", kindOf(first),
                        member, want);
}

}  // namespace

common::Error ReadRequest(std::string_view text, bool trailing, RPCRequest& out) {
  validator v;
  bool ok = nlohmann::json::sax_parse(text, &v, nlohmann::json::input_format_t::json, trailing);
  if (!ok) return common::Error(v.error.empty() ? "invalid JSON" : v.error);

  size_t i = 0;
  // The JSON reader accepts a leading UTF-8 byte order mark, so the scan has to step over it too.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    i = 3;
  }
  i = skipWs(text, i);
  // Filled locally and moved to out only on success, so an error return leaves the caller's record
  // as it was.
  RPCRequest req;
  if (text[i] == 'n') {  // null: nothing to fill
    out = std::move(req);
    return common::Error();
  }
  if (text[i] != '{') {
    return common::Errorf("cannot read %s into the request record", kindOf(text[i]));
  }
  i = skipWs(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    size_t keyEnd = skipString(text, i);
    std::string key = decodeString(text.substr(i, keyEnd - i));
    // White space may stand before the colon as well as after it, hence the two skips.
    i = skipWs(text, keyEnd) + 1;  // past ':'
    i = skipWs(text, i);
    size_t valEnd = skipValue(text, i);
    std::string_view val = text.substr(i, valEnd - i);
    char first = val[0];
    // Each match overwrites what an earlier duplicate stored, and a null clears it. Names not
    // matched here are skipped whatever their kind.
    if (key == "jsonrpc" || key == "method") {
      std::string& dst = key == "jsonrpc" ? req.JSONRPC : req.Method;
      if (first == '"') {
        dst = decodeString(val);
      } else if (first == 'n') {
        dst.clear();
      } else {
        return wrongKind(key.c_str(), "a string", first);
      }
    } else if (key == "params") {
      // The raw slice is kept, so an explicit null becomes the text null, while an absent member
      // leaves Params empty.
      req.Params.assign(val);
    } else if (key == "id") {
      if (first == '"') {
        req.Id = RPCId{decodeString(val), false};
      } else if (first == 'n') {
        req.Id = RPCId{};
      } else if (first == '-' || (first >= '0' && first <= '9')) {
        // Keeping the token avoids a numeric conversion, which could drop digits of a long integer
        // or turn 12.50 into 12.5.
        req.Id = RPCId{std::string(val), true};
      } else {
        return wrongKind("id", "a string or a number", first);
      }
    }
    i = skipWs(text, valEnd);
    if (i < text.size() && text[i] == ',') i = skipWs(text, i + 1);
  }
  out = std::move(req);
  return common::Error();
}

}  // namespace rpc
