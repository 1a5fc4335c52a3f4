/*
 * Sends one HTTP request over a fresh TCP connection and collects the reply. HTTPDo splits the URL
 * with ParseHTTPURL, builds the request text, dials, writes, and then hands the socket to a
 * ReplyReader. The reader's buffer is the shared state: it keeps bytes that arrived beyond the
 * part just asked for, so the head and then the body must be taken from the same reader, in that
 * order. readBody chooses from the head how the end of the body is found. One deadline, fixed
 * before dialling, goes to the connect, the write and the reads.
 */
#include "engine/p2p/upnp/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "engine/common/clock.h"
#include "engine/common/io.h"
#include "engine/p2p/upnp/netio.h"

namespace p2p::upnp {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is defined only for unsigned char values and EOF, so a negative char has to
           // be cast first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool parseDecimal(std::string_view s, uint64_t& v) {
  // from_chars skips no blanks and takes no sign for an unsigned type. It stops at the first
  // non-digit, so comparing ptr with the end is what rejects "12x"; v already holds 12 by then, so
  // callers may use v only after true. A number past 64 bits is reported through ec.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

bool parseHex(std::string_view s, uint64_t& v) {
  // No "0x" prefix is accepted: "0x10" parses as 0 and stops at the x, short of the end. "1A" and
  // "1a" both give 26.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// Reads the reply of one request from a socket into a growing buffer, within the deadline
// and the size limits.
class ReplyReader {
 public:
  ReplyReader(Socket& s, TimePoint deadline) : s_(s), deadline_(deadline) {}

  // The bytes up to and including the next "\r\n\r\n", at most limit of them.
  common::Error ReadHead(std::string& head) {
    size_t searchFrom = 0;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n", searchFrom);
      if (end != std::string::npos && end + 4 <= kMaxHeaderSize) {
        head = buf_.substr(0, end + 4);
        // What follows the head stays buffered: it is the start of the body, or of the next head
        // after an interim reply.
        buf_.erase(0, end + 4);
        return {};
      }
      if (buf_.size() >= kMaxHeaderSize) return common::Error("reply header too large");
      // The terminator may be split across two reads, so the next search starts three bytes back:
      // with "\r\n\r" at the end of the buffer, a single "\n" completes a match that begins in the
      // old bytes.
      searchFrom = buf_.size() < 3 ? 0 : buf_.size() - 3;
      if (common::Error err = fill(kMaxHeaderSize)) {
        // The stream ended inside the head, so a plain end of stream becomes an unexpected one.
        // ReadLine and ReadN do the same; ReadToEnd alone takes it as success.
        return err == common::ErrEOF ? common::ErrUnexpectedEOF : err;
      }
    }
  }
  // One line ending in "\r\n" (without it), at most 4 KiB.
  common::Error ReadLine(std::string& line) {
    for (;;) {
      size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return {};
      }
      if (buf_.size() > 4096) return common::Error("reply line too long");
      if (common::Error err = fill(4096 + 2)) {
        return err == common::ErrEOF ? common::ErrUnexpectedEOF : err;
      }
    }
  }
  // Exactly n more bytes appended to out.
  common::Error ReadN(size_t n, std::string& out) {
    // Capping fill at n keeps the socket read from going past the wanted bytes. With n of 0, or
    // enough data left over from the head, the socket is not touched.
    while (buf_.size() < n) {
      if (common::Error err = fill(n)) {
        return err == common::ErrEOF ? common::ErrUnexpectedEOF : err;
      }
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return {};
  }
  // Everything up to the end of the stream appended to out, failing past limit bytes.
  common::Error ReadToEnd(std::string& out, size_t limit) {
    for (;;) {
      // Checked before the append, so out never grows past limit. The first pass also counts the
      // body bytes that arrived together with the head.
      if (out.size() + buf_.size() > limit) return common::Error("reply body too large");
      out.append(buf_);
      buf_.clear();
      common::Error err = fill(limit + 1);
      if (err == common::ErrEOF) return {};
      if (err) return err;
    }
  }

 private:
  // Reads once more into the buffer, never holding more than cap bytes.
  common::Error fill(size_t cap) {
    char tmp[4096];
    size_t want = sizeof tmp;
    // Callers come here with fewer than cap bytes buffered, so want is at least 1. A want of 0
    // would make ReadSome return 0 without an error, which the code below takes for the end of the
    // stream.
    if (buf_.size() < cap) want = std::min(want, cap - buf_.size());
    common::Error err;
    size_t n = s_.ReadSome(tmp, want, deadline_, err);
    if (n == 0) return err ? err : common::ErrEOF;
    buf_.append(tmp, n);
    return {};
  }

  Socket& s_;
  TimePoint deadline_;
  std::string buf_;
};

common::Error readBody(ReplyReader& r, const std::string& head, std::string& body) {
  bool chunked = false;
  bool haveLength = false;
  uint64_t length = 0;
  // ReadHead's result ends in "\r\n\r\n", so this find succeeds; the step of 2 moves past the
  // status line to the first header.
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string_view line(head.data() + pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return common::Error("malformed reply header");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    // Names match in any case. A repeated header overwrites the earlier one, so the last value
    // counts.
    if (iequals(name, "Content-Length")) {
      if (!parseDecimal(value, length)) return common::Error("bad Content-Length in reply");
      haveLength = true;
    } else if (iequals(name, "Transfer-Encoding")) {
      // Only the last coding matters: "gzip, chunked" ends in the seven letters and counts, "gzip"
      // does not. The size test comes first because the subtraction would wrap for a shorter
      // value.
      chunked = value.size() >= 7 && iequals(value.substr(value.size() - 7), "chunked");
    }
  }
  // Chunked framing wins over Content-Length when the reply has both; the length is then ignored.
  if (chunked) {
    for (;;) {
      std::string line;
      if (common::Error err = r.ReadLine(line)) return err;
      // Drops a chunk extension: "1a;name=x" leaves "1a", a chunk of 26 bytes. Without a ';' the
      // find gives npos and the whole line is kept.
      std::string_view sizeText = trim(std::string_view(line).substr(0, line.find(';')));
      uint64_t size = 0;
      if (!parseHex(sizeText, size)) return common::Error("bad chunk size in reply");
      // Testing size alone first keeps the sum from wrapping around for a huge chunk size.
      if (size > kMaxBodySize || body.size() + size > kMaxBodySize) {
        return common::Error("reply body too large");
      }
      if (size == 0) {
        // Trailers, up to the empty line.
        for (int i = 0; i < 64; ++i) {
          if (common::Error err = r.ReadLine(line)) return err;
          if (line.empty()) return {};
        }
        return common::Error("too many trailers in reply");
      }
      if (common::Error err = r.ReadN(static_cast<size_t>(size), body)) return err;
      // The data of a chunk is followed by its own "\r\n", so the next line must come out empty;
      // anything else means the size and the data disagree.
      if (common::Error err = r.ReadLine(line)) return err;
      if (!line.empty()) return common::Error("malformed chunk in reply");
    }
  }
  if (haveLength) {
    if (length > kMaxBodySize) return common::Error("reply body too large");
    return r.ReadN(static_cast<size_t>(length), body);
  }
  // With neither framing header, the body runs until the peer closes the connection.
  return r.ReadToEnd(body, kMaxBodySize);
}

bool validHeaderValue(std::string_view v) {
  // A CR or LF would end the header line early and let the rest of the value stand as a further
  // header. HTTPDo applies this to names too.
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

}  // namespace

common::Error ParseHTTPURL(std::string_view text, URL& out) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Runs before any splitting because HTTPDo copies the authority and the target unchanged into
    // the request text.
    if (u <= 0x20 || u >= 0x7f)
      return common::Error("invalid character in URL \"" + std::string(text) + "\"");
  }
  constexpr std::string_view kScheme = "http://";
  if (text.size() < kScheme.size() || !iequals(text.substr(0, kScheme.size()), kScheme)) {
    return common::Error("unsupported URL \"" + std::string(text) + "\": only http:// is used");
  }
  std::string_view rest = text.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  if (authority.find('@') != std::string_view::npos || authority.empty()) {
    return common::Error("bad host in URL \"" + std::string(text) + "\"");
  }
  std::string_view host = authority;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return common::Error("bad host in URL");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error("bad host in URL");
      port = after.substr(1);
    }
    // In "[::1]" the closing bracket is at 4, so 3 characters are taken from index 1. "[]" gives
    // an empty host, refused below.
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return common::Error("bad host in URL \"" + std::string(text) + "\"");
  // Errors above leave out untouched; a bad port below leaves it reset. An empty port, as in
  // "host:", keeps the default.
  out = URL();
  if (!port.empty()) {
    uint64_t p = 0;
    if (!parseDecimal(port, p) || p == 0 || p > 65535) {
      return common::Error("bad port in URL \"" + std::string(text) + "\"");
    }
    out.Port = static_cast<uint16_t>(p);
  }
  out.Authority = std::string(authority);
  out.Host = std::string(host);
  out.RequestTarget = target.empty() ? "/" : std::string(target);
  if (out.RequestTarget.front() == '?') out.RequestTarget.insert(0, "/");
  return {};
}

common::Error HTTPDo(std::string_view method, const std::string& url, const HTTPHeaders& headers,
                     std::string_view body, HTTPResponse& resp) {
  const std::string what = std::string(method) + " \"" + url + "\": ";
  URL u;
  if (common::Error err = ParseHTTPURL(url, u)) return common::Error(what + err.Message());
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(u.RequestTarget).append(" HTTP/1.1\r\n");
  req.append("Host: ").append(u.Authority).append("\r\n");
  for (const auto& [name, value] : headers) {
    if (!validHeaderValue(name) || !validHeaderValue(value)) {
      return common::Error(what + "invalid value for header " + name);
    }
    req.append(name).append(": ").append(value).append("\r\n");
  }
  // A POST without a body still announces a length of 0, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);

  const TimePoint deadline = common::GetClock().Now() + kHTTPTimeout;
  SockAddr addr;
  // Host has lost its brackets, so an IPv6 text gets them back: "::1" and 5000 give "[::1]:5000".
  // Only a host that is no IP text goes on to a name lookup.
  if (!ParseIPPort(u.Host.find(':') != std::string::npos
                       ? "[" + u.Host + "]:" + std::to_string(u.Port)
                       : u.Host + ":" + std::to_string(u.Port),
                   addr)) {
    if (common::Error err = ResolveHostPort(u.Host, u.Port, addr)) {
      return common::Error(what + err.Message());
    }
  }
  common::Error err;
  Socket s = DialTCP(addr, deadline, err);
  if (!s.Valid()) return common::Error(what + err.Message());
  if ((err = s.WriteAll(req.data(), req.size(), deadline))) {
    return common::Error(what + err.Message());
  }
  // One reader serves all heads and the body; a new one per head would lose bytes already
  // buffered.
  ReplyReader r(s, deadline);
  std::string head;
  int status = 0;
  // Interim (1xx) replies come before the real one.
  for (int interim = 0;; ++interim) {
    if ((err = r.ReadHead(head))) return common::Error(what + err.Message());
    // "HTTP/1.1 200 OK"
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0 || head[8] != ' ') {
      return common::Error(what + "malformed reply status line");
    }
    uint64_t code = 0;
    if (!parseDecimal(std::string_view(head).substr(9, 3), code) || code < 100 || code > 999) {
      return common::Error(what + "malformed reply status line");
    }
    status = static_cast<int>(code);
    if (status >= 200) break;
    // interim counts from 0, so eight interim replies are skipped and a ninth fails.
    if (interim >= 8) return common::Error(what + "too many interim replies");
  }
  // Failures up to here leave resp as the caller passed it. If the body fails, resp has the status
  // and perhaps part of the body.
  resp = HTTPResponse();
  resp.StatusCode = status;
  if ((err = readBody(r, head, resp.Body))) return common::Error(what + err.Message());
  return {};
}

}  // namespace p2p::upnp
