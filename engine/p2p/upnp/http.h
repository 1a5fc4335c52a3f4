// A minimal HTTP/1.1 client for the gateway's description and control URLs: one request per
// connection, one time limit for the whole exchange and size limits for the reply, since the
// answers come from any host on the LAN.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/error.h"

namespace p2p::upnp {

// Time for one request: connect, send and the whole reply.
inline constexpr std::chrono::seconds kHTTPTimeout{5};
inline constexpr size_t kMaxBodySize = 1 << 20;
inline constexpr size_t kMaxHeaderSize = 64 << 10;

struct URL {
  std::string Authority;      // as written: "192.168.1.1:5000"
  std::string Host;           // without brackets
  uint16_t Port = 80;         //
  std::string RequestTarget;  // path and query, "/" when the URL has neither
};

// Parses an absolute http:// URL (the scheme in any case). Errors for any other scheme, an
// empty or malformed authority, a bad port, and bytes that cannot stand in a request line
// (controls, spaces, non-ASCII).
common::Error ParseHTTPURL(std::string_view text, URL& out);

struct HTTPResponse {
  int StatusCode = 0;
  std::string Body;
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// Sends one request (Host, the given headers in order, Content-Length when there is a body)
// and reads the whole reply. Errors: a bad URL, a header value holding CR, LF or NUL, a
// transport failure, kHTTPTimeout passing, a reply above the size limits, a malformed reply.
// The status is not judged here.
common::Error HTTPDo(std::string_view method, const std::string& url, const HTTPHeaders& headers,
                     std::string_view body, HTTPResponse& resp);

}  // namespace p2p::upnp
