/*
 * Turns the server configuration into TOML text and back, and loads and stores that text as a
 * file. Decoding parses the text, refuses unknown sections and reads each known one through a
 * TableReader, which checks types and notes the keys asked for; encoding writes the same sections
 * through a Writer. Both helpers keep the first error, and the caller's output is assigned only
 * when everything succeeded. The keys of the two directions have to agree, because decoding
 * refuses a key it does not know.
 */
#include "server/server_config.h"

#include <toml++/toml.h>

#include <cinttypes>
#include <limits>

#include "engine/common/bytes.h"
#include "engine/common/utf8.h"
#include "engine/config/torvane/defaults.h"
#include "files/files.h"

namespace server {

// The CORS lists are not assigned and so stay not set, which leaves their defaults to the
// cross-origin layer; a list that is set but empty has another meaning there.
ServerConfig DefaultServerConfig() {
  ServerConfig c;
  c.Bind.Address = "";
  c.Bind.Port = 1337;
  c.TLS.TLS = false;
  c.CORS.Enable = false;
  c.CORS.AllowCredentials = false;
  c.CORS.MaxAge = 0;
  c.HTTP.JsonRpcEndpoint = "/rpc";
  c.WebSocket.WebSocketEndpoint = "/socketrpc";
  c.WebSocket.MaxWebSocketSessions = 50;
  c.Logging.ConsoleLogLevel = "info";
  c.Logging.FileLogLevel = "warn";
  c.Logging.LogFile = "";
  return c;
}

namespace {

// The decoding of one table: every key of the file must be claimed by exactly one field.
class TableReader {
 public:
  // Keeps references to the table and to err, so both must outlive the reader. One err is shared
  // by the readers of all sections: after a failure the later reads do nothing.
  TableReader(const toml::table& t, std::string name, common::Error& err)
      : t_(t), name_(std::move(name)), err_(err) {}

  // As with the other readers of a value, an absent key leaves out untouched.
  void Text(const char* key, std::string& out) {
    const toml::node* n = claim(key);
    if (n == nullptr) return;
    if (!n->is_string()) return wrongType(key, "a string", *n);
    out = n->as_string()->get();
  }

  void Bool(const char* key, bool& out) {
    const toml::node* n = claim(key);
    if (n == nullptr) return;
    if (!n->is_boolean()) return wrongType(key, "a boolean", *n);
    out = n->as_boolean()->get();
  }

  // The range comes from the field's type U: for a 16-bit port 65535 is accepted and 65536
  // refused. The text in what only names that type in the message.
  template <class U>
  void Unsigned(const char* key, U& out, const char* what) {
    const toml::node* n = claim(key);
    if (n == nullptr) return;
    if (!n->is_integer()) return wrongType(key, "an integer", *n);
    int64_t v = n->as_integer()->get();
    // TOML integers are signed, so negative values are caught before the cast; -1 would otherwise
    // become the largest 64-bit number and pass for a 64-bit field.
    if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max()) {
      fail(
          common::Fmt("toml: %s = %" PRId64 " is out of range for %s", path(key).c_str(), v, what));
      return;
    }
    out = static_cast<U>(v);
  }

  // The entries are collected apart, so a wrong one in the middle leaves out as it was. An empty
  // array gives a list that is set and has no entries, unlike an absent key.
  void List(const char* key, OptionalList& out) {
    const toml::node* n = claim(key);
    if (n == nullptr) return;
    if (!n->is_array()) return wrongType(key, "an array of strings", *n);
    std::vector<std::string> items;
    for (const toml::node& e : *n->as_array()) {
      // The entry is passed on, not the array, so the message gives the entry's own type and line.
      if (!e.is_string()) return wrongType(key, "an array of strings", e);
      items.push_back(e.as_string()->get());
    }
    out = std::move(items);
  }

  // Fails on the first key of the table that no field claimed.
  void Finish() {
    // Has to run after the reads of the section, since a key not yet asked for would count as
    // unknown. An earlier error is kept and the check skipped.
    if (err_) return;
    for (auto&& [k, v] : t_) {
      (void)v;
      bool known = false;
      for (const std::string& c : claimed_) known = known || c == k.str();
      if (!known) return fail(common::Fmt("toml: unknown key %s", path(k.str()).c_str()));
    }
  }

 private:
  // Notes the key even when the file lacks it or an error is pending. Null covers both cases, so
  // callers simply return.
  const toml::node* claim(const char* key) {
    claimed_.emplace_back(key);
    if (err_) return nullptr;
    return t_.get(key);
  }

  // The name used in messages, such as "bind.port".
  std::string path(std::string_view key) const { return name_ + "." + std::string(key); }

  static const char* typeName(const toml::node& n) {
    switch (n.type()) {
      case toml::node_type::table:
        return "a table";
      case toml::node_type::array:
        return "an array";
      case toml::node_type::string:
        return "a string";
      case toml::node_type::integer:
        return "an integer";
      case toml::node_type::floating_point:
        return "a float";
      case toml::node_type::boolean:
        return "a boolean";
      // What remains for a value in a document is a date, a time or both together.
      default:
        return "a date or time";
    }
  }

  void wrongType(const char* key, const char* want, const toml::node& got) {
    fail(common::Fmt("toml: %s must be %s, not %s (line %u)", path(key).c_str(), want,
                     typeName(got), got.source().begin.line));
  }

  void fail(std::string msg) {
    // Only the first error is kept; later ones would hide where the trouble began.
    if (!err_) err_ = common::Error(std::move(msg));
  }

  const toml::table& t_;
  std::string name_;
  common::Error& err_;
  std::vector<std::string> claimed_;
};

// The named table of root, or null when absent. A value that is not a table is an error.
const toml::table* section(const toml::table& root, const char* name, common::Error& err) {
  const toml::node* n = root.get(name);
  // After an error in an earlier section this gives null as well, so the remaining sections are
  // skipped.
  if (n == nullptr || err) return nullptr;
  if (!n->is_table()) {
    err = common::Errorf("toml: %s must be a table (line %u)", name, n->source().begin.line);
    return nullptr;
  }
  return n->as_table();
}

// Must hold the name of each section decoded below, or that section would be refused as unknown.
// The comparison is case-sensitive: "tls" is not "TLS".
const char* const kSections[] = {"bind", "TLS", "CORS", "HTTP", "web_socket", "logging"};

}  // namespace

// Checks the syntax first, then the top-level names, then the sections in the order of the code.
// With several mistakes, the one reported follows this order and not always the order in the file.
// On failure out keeps its old value.
common::Error DecodeServerConfig(std::string_view text, ServerConfig& out) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The description is a view without a guaranteed terminating zero, hence the explicit length.
    return common::Errorf("toml: line %u, column %u: %.*s", e.source().begin.line,
                          e.source().begin.column, static_cast<int>(e.description().size()),
                          e.description().data());
  }
  common::Error err;
  ServerConfig c;  // every field starts empty: absent keys do not take the defaults
  // This also catches a plain key outside the sections, such as a "port = 1" at the top.
  for (auto&& [k, v] : root) {
    (void)v;
    bool known = false;
    for (const char* s : kSections) known = known || k.str() == s;
    if (!known) return common::Errorf("toml: unknown key %s", std::string(k.str()).c_str());
  }
  if (const toml::table* t = section(root, "bind", err)) {
    TableReader r(*t, "bind", err);
    r.Text("address", c.Bind.Address);
    r.Unsigned("port", c.Bind.Port, "an unsigned 16-bit integer");
    r.Finish();
  }
  if (const toml::table* t = section(root, "TLS", err)) {
    TableReader r(*t, "TLS", err);
    r.Bool("tls", c.TLS.TLS);
    r.Text("cert_path", c.TLS.CertPath);
    r.Text("key_path", c.TLS.KeyPath);
    r.Finish();
  }
  if (const toml::table* t = section(root, "CORS", err)) {
    TableReader r(*t, "CORS", err);
    r.Bool("enable", c.CORS.Enable);
    r.List("allow_origins", c.CORS.AllowOrigins);
    r.Bool("allow_credentials", c.CORS.AllowCredentials);
    r.List("allow_methods", c.CORS.AllowMethods);
    r.List("allow_headers", c.CORS.AllowHeaders);
    r.List("expose_headers", c.CORS.ExposeHeaders);
    r.Unsigned("max_age", c.CORS.MaxAge, "an unsigned 64-bit integer");
    r.Finish();
  }
  if (const toml::table* t = section(root, "HTTP", err)) {
    TableReader r(*t, "HTTP", err);
    r.Text("json_rpc_endpoint", c.HTTP.JsonRpcEndpoint);
    r.Finish();
  }
  if (const toml::table* t = section(root, "web_socket", err)) {
    TableReader r(*t, "web_socket", err);
    r.Text("websocket_endpoint", c.WebSocket.WebSocketEndpoint);
    r.Unsigned("max_websocket_sessions", c.WebSocket.MaxWebSocketSessions,
               "an unsigned 64-bit integer");
    r.Finish();
  }
  if (const toml::table* t = section(root, "logging", err)) {
    TableReader r(*t, "logging", err);
    r.Text("console_log_level", c.Logging.ConsoleLogLevel);
    r.Text("file_log_level", c.Logging.FileLogLevel);
    r.Text("log_file", c.Logging.LogFile);
    r.Finish();
  }
  if (err) return err;
  out = std::move(c);
  return common::Error();
}

namespace {

// A TOML basic string. The writer checks each text for valid UTF-8 first.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  config::torvane::AppendTOMLString(out, s);
  out += '"';
}

// Appends to a string it does not own. A text that is not valid UTF-8 only sets the error and the
// writing goes on, so the result may be used only after Err() was found empty.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Table(const char* name) {
    // Puts a blank line before each table except the first, which finds the string still empty.
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    out_ += name;
    out_ += "]\n";
  }
  void Text(const char* key, const std::string& v) {
    check(v);
    key_(key);
    appendString(out_, v);
    out_ += '\n';
  }
  void Bool(const char* key, bool v) {
    key_(key);
    out_ += v ? "true\n" : "false\n";
  }
  void Unsigned(const char* key, uint64_t v) {
    key_(key);
    out_ += std::to_string(v);
    out_ += '\n';
  }
  // A list that is not set is left out, so reading the file back leaves it not set.
  void List(const char* key, const OptionalList& v) {
    if (!v) return;
    // A list that is set but empty is written as "[]" and reads back as set and empty.
    key_(key);
    out_ += '[';
    for (size_t i = 0; i < v->size(); ++i) {
      check((*v)[i]);
      if (i > 0) out_ += ", ";
      appendString(out_, (*v)[i]);
    }
    out_ += "]\n";
  }
  common::Error Err() const { return err_; }

 private:
  void key_(const char* key) {
    out_ += key;
    out_ += " = ";
  }
  void check(std::string_view s) {
    if (err_) return;
    for (size_t i = 0; i < s.size();) {
      // Gives the byte length of the character at i, or 0 when there is no valid one: a two-byte
      // character moves i on by 2. Leaving at 0 also keeps the loop from standing still.
      size_t n = common::Utf8Len(s, i);
      if (n == 0) {
        err_ = common::Error("toml: a text is not valid UTF-8");
        return;
      }
      i += n;
    }
  }

  std::string& out_;
  common::Error err_;
};

}  // namespace

// Each key written here must be one DecodeServerConfig asks for under the same table, or the
// written file could not be read back.
common::Error EncodeServerConfig(const ServerConfig& c, std::string& out) {
  std::string s;
  Writer w(s);
  w.Table("bind");
  w.Text("address", c.Bind.Address);
  w.Unsigned("port", c.Bind.Port);
  w.Table("TLS");
  w.Bool("tls", c.TLS.TLS);
  w.Text("cert_path", c.TLS.CertPath);
  w.Text("key_path", c.TLS.KeyPath);
  w.Table("CORS");
  w.Bool("enable", c.CORS.Enable);
  w.List("allow_origins", c.CORS.AllowOrigins);
  w.Bool("allow_credentials", c.CORS.AllowCredentials);
  w.List("allow_methods", c.CORS.AllowMethods);
  w.List("allow_headers", c.CORS.AllowHeaders);
  w.List("expose_headers", c.CORS.ExposeHeaders);
  w.Unsigned("max_age", c.CORS.MaxAge);
  w.Table("HTTP");
  w.Text("json_rpc_endpoint", c.HTTP.JsonRpcEndpoint);
  w.Table("web_socket");
  w.Text("websocket_endpoint", c.WebSocket.WebSocketEndpoint);
  w.Unsigned("max_websocket_sessions", c.WebSocket.MaxWebSocketSessions);
  w.Table("logging");
  w.Text("console_log_level", c.Logging.ConsoleLogLevel);
  w.Text("file_log_level", c.Logging.FileLogLevel);
  w.Text("log_file", c.Logging.LogFile);
  // The Writer's methods report nothing themselves, so this single check stands for all the texts
  // above; before it, out is not touched.
  if (common::Error err = w.Err()) return err;
  out = std::move(s);
  return common::Error();
}

common::Error ReadServerConfig(const std::string& path, ServerConfig& out) {
  common::Bytes data;
  if (common::Error err = files::ReadFile(path, data)) return err;
  // The decoder works on a view of data, which therefore has to live until the call returns.
  return DecodeServerConfig(common::AsStringView(data), out);
}

common::Error WriteServerConfig(const std::string& path, const ServerConfig& c) {
  std::string text;
  // The text is complete before the file is touched, so a configuration that cannot be encoded
  // leaves an existing file as it was.
  if (common::Error err = EncodeServerConfig(c, text)) return err;
  return files::WriteFileRW(
      path, common::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace server
