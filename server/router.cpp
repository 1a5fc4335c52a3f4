// Header fields, query decoding, the handler chain and the router: everything of
// http_server.h that does not touch a socket.
#include <algorithm>
#include <map>

#include "server/http_internal.h"
#include "server/http_server.h"

namespace server {

namespace {

// Folds ASCII letters only and ignores the locale. Bytes outside A to Z must be equal as they are.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value 0 to 15 of a hex digit in either case, or -1 for another character, which unescape
// uses as its validity test.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with form, "+" is a blank. A "%" not followed by two hex digits stays.
std::string unescape(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && form) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // For "%3E" this is 3 * 16 + 14 = 62, the character ">".
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Skips the two digits, and the loop's own step skips the "%". Decoded output is not scanned
      // again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string UnescapePath(std::string_view s) { return unescape(s, false); }

// The first field with the name wins. A missing field and an empty one both give an empty view;
// Has tells them apart. The view points into the stored field, so it must not be kept across a
// change to the headers.
std::string_view Headers::Get(std::string_view name) const {
  for (const Header& h : fields_) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Header& h) { return equalFold(h.name, name); });
}

// Removes every field of that name, whatever its case, and appends one, so the field moves to the
// end of the order.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.push_back(Header{std::string(name), std::move(value)});
}

// Keeps fields that already have the name, so one name can occur several times; Get then sees the
// earliest.
void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Header& h) { return equalFold(h.name, name); });
}

// Returns the first value for the name, or an empty string when the name is absent, has no "=" or
// has an empty value. The raw text is split before decoding, so an encoded "&" or "=" stays part
// of its key or value: "a=1%262" gives "1&2" for "a".
std::string Request::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (unescape(k, true) == name) return unescape(v, true);
  }
  return {};
}

// Runs the rest of the chain. A handler may call Next itself to wrap what follows; that inner call
// moves the shared next_ to the end, so the outer loop stops when the handler returns. A handler
// that just returns lets the loop go on to the next one. An abort stops further handlers but does
// not interrupt the one running.
void Context::Next() {
  while (!aborted_ && chain_ != nullptr && next_ < chain_->size()) {
    // next_ moves on before the call, or a handler that calls Next would start itself again.
    const HandlerFunc& h = (*chain_)[next_++];
    h(*this);
  }
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

void Context::Set(std::string key, std::any value) {
  // An existing key is overwritten in place, so each key occurs once and Get can stop at its first
  // hit.
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// Null means the key was not set. The pointer leads to the stored value itself, so a later Set of
// the same key changes what it shows.
const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Checks the request and records the options and the handler; the connection itself is not
// switched here. The members are assigned only after the last check, so a refused call leaves the
// context as it was and a later call can still succeed.
common::Error Context::Upgrade(const UpgradeOptions& opts, UpgradeHandler run) {
  const Request& r = request;
  if (r.method != "GET") return common::Error("websocket: the request method is not GET");
  // Searches a comma-separated header value for a token, ignoring case and blanks around it:
  // "keep-alive, Upgrade" contains "upgrade".
  auto hasToken = [&](std::string_view header, std::string_view token) {
    std::string_view v = r.headers.Get(header);
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (equalFold(t, token)) return true;
    }
    return false;
  };
  if (!hasToken("Connection", "upgrade")) {
    return common::Error("websocket: 'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken("Upgrade", "websocket")) {
    return common::Error("websocket: 'websocket' token not found in 'Upgrade' header");
  }
  if (r.headers.Get("Sec-Websocket-Version") != "13") {
    return common::Error(
        "websocket: unsupported version: 13 not found in "
        "'Sec-Websocket-Version' header");
  }
  // Without a checkOrigin function the origin is not examined.
  if (opts.checkOrigin && !opts.checkOrigin(r)) {
    return common::Error("websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  if (r.headers.Get("Sec-Websocket-Key").empty()) {
    return common::Error(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header "
        "is missing or blank");
  }
  if (!run) return common::Error("websocket: no handler for the connection");
  upgradeOpts_ = opts;
  upgrade_ = std::move(run);
  return common::Error();
}

namespace {

// One part of a pattern between slashes. The numeric order of Kind is the matching priority that
// moreSpecific compares, so the values must not be reordered.
struct Segment {
  enum Kind { kLiteral = 0, kParam = 1, kRest = 2 } kind;
  std::string text;  // the literal, or the parameter's name
};

// A registered route. The first entries of chain are the router's layers, in the order of Use, and
// both Use and Handle keep it so.
struct Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<HandlerFunc> chain;  // the router's layers followed by the route's handlers
};

// The path must not be empty, as its first character is dropped unread; callers check for the
// leading "/" first. The views point into the caller's string. The path "/" gives one empty
// segment, which is how the pattern "/" matches it.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading "/" is not a segment; "/a//b/" has the segments "a", "", "b", "".
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Literal before parameter before rest, segment by segment; then the shorter pattern.
bool moreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    // "/accounts/special" ranks before "/accounts/:address", since their second segments are
    // literal and parameter. The texts are not compared.
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return a.segments.size() < b.segments.size();
}

}  // namespace

// The router's tables. Layers are copied into each route's chain and into notFound, so a change to
// layers has to be carried into both.
struct Router::Impl {
  std::vector<HandlerFunc> layers;
  std::map<std::string, std::vector<Route>> routes;  // by method, most specific first
  std::vector<HandlerFunc> notFound;                 // layers, then the 404 answer

  void rebuildNotFound() {
    notFound = layers;
    notFound.push_back([](Context& c) {
      c.response.status = 404;
      c.response.headers.Set("Content-Type", "text/plain");
      c.response.body = "404 page not found";
    });
  }

  // Tests one route and fills params on the way. A failed attempt can leave some parameters
  // behind, hence the clear at the start and the one in Serve.
  static bool match(const Route& r, const std::vector<std::string_view>& parts,
                    std::vector<std::pair<std::string, std::string>>& params,
                    std::string_view path) {
    params.clear();
    size_t i = 0;
    for (; i < r.segments.size(); ++i) {
      const Segment& s = r.segments[i];
      if (s.kind == Segment::kRest) {
        // The rest of the path after the segments matched so far, with its leading "/".
        size_t offset = 1;
        for (size_t k = 0; k < i; ++k) offset += parts[k].size() + 1;
        std::string rest = offset - 1 < path.size() ? std::string(path.substr(offset - 1)) : "";
        params.emplace_back(s.text, std::move(rest));
        return true;
      }
      // The pattern is longer than the path. This also keeps the accesses to parts below in range.
      if (i >= parts.size()) return false;
      if (s.kind == Segment::kLiteral) {
        if (parts[i] != s.text) return false;
      } else {
        if (parts[i].empty()) return false;
        params.emplace_back(s.text, std::string(parts[i]));
      }
    }
    // Path segments left over mean the path is longer than the pattern, which is no match.
    return i == parts.size();
  }
};

// The 404 chain is built at once, so Serve has an answer even if Use is never called.
Router::Router() : impl_(std::make_unique<Impl>()) { impl_->rebuildNotFound(); }
Router::~Router() = default;

void Router::Use(HandlerFunc layer) {
  impl_->layers.push_back(layer);
  // Layers reach routes registered before them too, as every route's chain starts with them.
  for (auto& [m, rs] : impl_->routes) {
    (void)m;
    for (Route& r : rs) {
      // The new layer is already counted, so size - 1 is the place after the older layers and
      // before the route's own handlers. With two older layers it goes in at index 2.
      r.chain.insert(r.chain.begin() + static_cast<long>(impl_->layers.size() - 1), layer);
    }
  }
  impl_->rebuildNotFound();
}

// Adds a route and throws Panic for a malformed pattern, an empty method or a pattern already
// registered for the method. All checks come before the insertion, so a refused route is never
// stored.
void Router::Handle(const std::string& method, const std::string& pattern,
                    std::vector<HandlerFunc> chain) {
  if (pattern.empty() || pattern[0] != '/') {
    throw common::Panic("path must begin with '/' in path '" + pattern + "'");
  }
  if (method.empty()) throw common::Panic("HTTP method can not be empty");
  Route r;
  r.method = method;
  r.pattern = pattern;
  std::vector<std::string_view> parts = splitPath(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    // An empty segment falls through to the literal case, so the pattern "/a/" matches only a path
    // with the trailing slash.
    if (!p.empty() && (p[0] == ':' || p[0] == '*')) {
      if (p.size() == 1) {
        throw common::Panic("wildcards must be named with a non-empty name in path '" + pattern +
                            "'");
      }
      bool rest = p[0] == '*';
      if (rest && i + 1 != parts.size()) {
        throw common::Panic("catch-all routes are only allowed at the end of the path in path '" +
                            pattern + "'");
      }
      r.segments.push_back(
          Segment{rest ? Segment::kRest : Segment::kParam, std::string(p.substr(1))});
    } else {
      r.segments.push_back(Segment{Segment::kLiteral, std::string(p)});
    }
  }
  std::vector<Route>& rs = impl_->routes[method];
  for (const Route& o : rs) {
    // Compares the pattern text, so "/a/:x" and "/a/:y" count as different routes; the one
    // registered first is then tried first.
    if (o.pattern == pattern) {
      throw common::Panic("handlers are already registered for path '" + pattern + "'");
    }
  }
  r.chain = impl_->layers;
  for (HandlerFunc& h : chain) r.chain.push_back(std::move(h));
  // Inserting before the first route that the new one outranks keeps the list sorted, and routes
  // of equal rank stay in order of registration. Serve can therefore take the first match.
  auto at = std::find_if(rs.begin(), rs.end(), [&](const Route& o) { return moreSpecific(r, o); });
  rs.insert(at, std::move(r));
}

// Picks a chain and runs it on the calling thread. The context keeps a plain pointer into the
// router's tables, so Use and Handle must not run while a request is being served.
void Router::Serve(Context& c) const {
  const std::vector<HandlerFunc>* chain = &impl_->notFound;
  const std::string& path = c.request.path;
  if (!path.empty() && path[0] == '/') {
    auto it = impl_->routes.find(c.request.method);
    if (it != impl_->routes.end()) {
      std::vector<std::string_view> parts = splitPath(path);
      for (const Route& r : it->second) {
        if (Impl::match(r, parts, c.params_, path)) {
          chain = &r.chain;
          break;
        }
      }
    }
  }
  // Drops parameters left by the last failed match, so the layers of a 404 see none.
  if (chain == &impl_->notFound) c.params_.clear();
  c.chain_ = chain;
  c.next_ = 0;
  c.Next();
}

// Runs the layers around a handler given by the caller, with no route lookup and no parameters.
void Router::ServeLayers(Context& c, HandlerFunc last) const {
  std::vector<HandlerFunc> chain = impl_->layers;
  chain.push_back(std::move(last));
  c.params_.clear();
  c.chain_ = &chain;
  c.next_ = 0;
  c.Next();
  // The chain is a local of this call, so the context must not keep pointing to it.
  c.chain_ = nullptr;
}

}  // namespace server
