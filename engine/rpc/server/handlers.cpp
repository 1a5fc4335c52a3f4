/*
 * Turns HTTP requests into RPCFunc calls and their outcomes into JSON answers. Both endpoints
 * gather the arguments as parsed JSON values, hand RPCFunc::Call pointers to them in the order of
 * ArgNames, and end in WriteRPCResponse through writeFailure or writeOutcome. They differ in the
 * source: the URL endpoint parses one text per name found by GetParam, the JSON-RPC endpoint takes
 * the elements of "params" by position. The parsed values are locals of the handler and have to
 * stay in place until Call returns.
 */
#include "engine/rpc/server/handlers.h"

#include <utility>
#include <vector>

#include "engine/binary/json.h"
#include "engine/rpc/server/log.h"

namespace rpc::server {

// Built on first use and never deleted, so code that still logs while statics are destroyed at
// exit finds a live logger.
const logger::Logger& Log() {
  static const logger::Logger* l = new logger::Logger(logger::New("module", "rpcserver"));
  return *l;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, %XX a byte; a "%" without two hex digits stays.
std::string unescapeForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%4A" gives 4 * 16 + 10 = 74, the byte 'J'. The result is a raw byte, with no check that
      // the bytes together form valid UTF-8.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Steps over the two digits; the loop's own increment steps over the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of name in an encoded form, or false when the form lacks it.
bool formValue(std::string_view form, std::string_view name, std::string& out) {
  while (!form.empty()) {
    size_t amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    // The npos test ends the loop: npos + 1 wraps to 0, so without it the last pair would be read
    // again forever.
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // The key is decoded before the comparison, so "a%62=1" matches the name "ab". Without a "=",
    // eq is npos and the whole pair is the key.
    if (unescapeForm(pair.substr(0, eq)) != name) continue;
    // A key without "=" counts as found with an empty value.
    out = eq == std::string_view::npos ? std::string() : unescapeForm(pair.substr(eq + 1));
    return true;
  }
  return false;
}

bool formEncoded(const ::server::Request& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  std::string_view ct = r.headers.Get("Content-Type");
  // Drops parameters, as in "; charset=utf-8"; with no ";" the whole value stays.
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  // 33 is the length of kForm, so the loop below can index both texts with i.
  if (ct.size() != 33) return false;
  static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  for (size_t i = 0; i < ct.size(); ++i) {
    char c = ct[i];
    // Media types compare without regard to case; only ASCII letters are folded.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kForm[i]) return false;
  }
  return true;
}

// Appends v to out, calling itself for the elements of arrays and objects. The array [5, "abc",
// {"k": null}] becomes "[5 abc map[k:<nil>]]".
void appendParamText(std::string& out, const nlohmann::json& v, int depth) {
  // Bounds the recursion on input the client chose: params is depth 0, so a value nested nine
  // levels down is shown as "...".
  if (depth > 8) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::string:
      // Strings go in without quotes, so the number 5 and the string "5" look alike.
      out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        appendParamText(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        appendParamText(out, e, depth + 1);
      }
      out.push_back(']');
      return;
    }
    // Numbers and booleans keep their JSON spelling.
    default:
      out += v.dump();
      return;
  }
}

std::string namesText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += names[i];
  }
  out.push_back(']');
  return out;
}

void writeFailure(ResponseWriter& w, std::string error) {
  WriteRPCResponse(w, types::NewRPCResponse(nullptr, std::move(error)));
}

// unreflectResponse: the handler's error text, or its result.
void writeOutcome(ResponseWriter& w, RPCFunc::Outcome& out) {
  // The error decides: when it is set, out.result is not looked at.
  if (out.err) {
    writeFailure(w, out.err.Message());
  } else {
    WriteRPCResponse(w, types::NewRPCResponse(std::move(out.result), ""));
  }
}

}  // namespace

std::string ParamsText(const nlohmann::json& params) {
  std::string out;
  appendParamText(out, params, 0);
  return out;
}

std::string GetParam(const ::server::Request& r, std::string_view name) {
  std::string v = r.Query(name);
  if (!v.empty()) return v;
  std::string fromBody;
  // Reached for an absent query parameter and for one present but empty, as in "?name=", so the
  // body can supply the value in both cases.
  if (formEncoded(r) && formValue(r.body, name, fromBody)) return fromBody;
  return "";
}

void WriteRPCResponse(ResponseWriter& w, const types::RPCResponse& res) {
  binary::JSONWriter jw;
  res.WriteJSON(jw);
  // An encoding error is only logged; the status stays 200 and whatever jw.out holds is sent.
  if (jw.err) Log().Warn("Failed to write RPC response", "error", jw.err);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(jw.out);
}

Handler MakeJSONRPCHandler(FuncMap funcs) {
  // The handler owns its copy of the table, whose shared pointers keep the functions alive as long
  // as the handler.
  return [funcs = std::move(funcs)](ResponseWriter& w, const ::server::Request& r) {
    // Only "/" or an empty path is the JSON-RPC endpoint. Registered at "/", this handler also
    // receives unmatched paths, so "/foo" is answered here with an error naming it.
    if (r.path.size() > 1) {
      writeFailure(w, "Invalid JSONRPC endpoint " + r.path);
      return;
    }
    types::RPCRequest req;
    if (common::Error err = types::ReadRPCRequest(r.body, req)) {
      writeFailure(w, err.Message());
      return;
    }
    auto it = funcs.find(req.Method);
    if (it == funcs.end()) {
      writeFailure(w, "RPC method unknown: " + req.Method);
      return;
    }
    // The count check that follows upholds the precondition of Call, which indexes params once per
    // handler parameter without a bounds check.
    const RPCFunc& f = *it->second;
    // jsonParamsToArgs
    if (req.Params.size() != f.ArgNames().size()) {
      writeFailure(w, "Expected " + std::to_string(f.ArgNames().size()) + " parameters (" +
                          namesText(f.ArgNames()) + "), got " + std::to_string(req.Params.size()) +
                          " (" + ParamsText(req.Params) + ")");
      return;
    }
    // Pointers into req.Params, not copies; req must not change before Call returns.
    std::vector<const nlohmann::json*> params;
    params.reserve(req.Params.size());
    for (const auto& p : req.Params) params.push_back(&p);
    common::Error decodeErr;
    RPCFunc::Outcome out = f.Call(params, decodeErr);
    if (decodeErr) {
      writeFailure(w, decodeErr.Message());
      return;
    }
    Log().Debug("HTTPJSONRPC", "method", req.Method, "args", out.args, "returns", out.returns);
    writeOutcome(w, out);
  };
}

Handler MakeHTTPHandler(std::shared_ptr<const RPCFunc> f) {
  return [f = std::move(f)](ResponseWriter& w, const ::server::Request& r) {
    // httpParamsToArgs: each argument is JSON text of its type; an absent one is empty text,
    // which does not parse.
    std::vector<nlohmann::json> parsed(f->ArgNames().size());
    // Stops at the first argument that does not parse, so the handler is not run on a partial set.
    for (size_t i = 0; i < parsed.size(); ++i) {
      common::Error err;
      if (!binary::ParseJSON(GetParam(r, f->ArgNames()[i]), parsed[i], err)) {
        writeFailure(w, err.Message());
        return;
      }
    }
    // Taken only after the loop has filled parsed, which has had its final size from the start, so
    // no reallocation can move the elements.
    std::vector<const nlohmann::json*> params;
    params.reserve(parsed.size());
    for (const auto& p : parsed) params.push_back(&p);
    common::Error decodeErr;
    RPCFunc::Outcome out = f->Call(params, decodeErr);
    if (decodeErr) {
      writeFailure(w, decodeErr.Message());
      return;
    }
    Log().Debug("HTTPRestRPC", "method", r.path, "args", out.args, "returns", out.returns);
    writeOutcome(w, out);
  };
}

void RegisterRPCFuncs(ServeMux& mux, const FuncMap& funcs) {
  // Each handler shares ownership of its function, so funcs need not outlive the registration.
  for (const auto& [name, f] : funcs) mux.Handle("/" + name, MakeHTTPHandler(f));
  mux.Handle("/", MakeJSONRPCHandler(funcs));
}

}  // namespace rpc::server
