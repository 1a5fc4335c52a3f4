/*
 * Parses, classifies, prints and dials IP addresses with a port. Text goes through SplitHostPort,
 * ParseIP or a name lookup, and parsePort, and ends in NewNetAddressIPPort, which also stores the
 * printed form in str_. The class tests rest on ipv4Form and ipv6Form, which sort the raw bytes
 * into one family or neither, and on inRange, which compares them with a fixed prefix. Valid,
 * Local, Routable and ReachabilityTo are built on top of those tests.
 */
#include "engine/p2p/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace p2p {

namespace {

// The prefix of ::ffff:a.b.c.d, the 16-byte form of an IPv4 address. ipv4Form and ipv6Form test it
// in opposite ways, so a 16-byte address belongs to exactly one of them.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The 4-byte form of an IPv4 address held in either form, or null.
const uint8_t* ipv4Form(common::ByteSpan ip) {
  if (ip.size() == 4) return ip.data();
  if (ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) == 0) return ip.data() + 12;
  return nullptr;
}

// A 16-byte IPv6 address that is not an IPv4 one, or null.
const uint8_t* ipv6Form(common::ByteSpan ip) {
  if (ip.size() == 16 && std::memcmp(ip.data(), kMappedPrefix, 12) != 0) return ip.data();
  return nullptr;
}

// A network prefix: the first bits bits of prefix count, highest byte first, and bytes not listed
// are zero. v4 selects which form of an address inRange compares.
struct IPRange {
  bool v4;
  uint8_t prefix[16];
  int bits;
};

// The address classes, fixed for the life of the process.
constexpr IPRange rfc1918_10{true, {10}, 8};
constexpr IPRange rfc1918_192{true, {192, 168}, 16};
constexpr IPRange rfc1918_172{true, {172, 16}, 12};
constexpr IPRange rfc3849{false, {0x20, 0x01, 0x0D, 0xB8}, 32};
constexpr IPRange rfc3927{true, {169, 254}, 16};
constexpr IPRange rfc3964{false, {0x20, 0x02}, 16};
constexpr IPRange rfc4193{false, {0xFC}, 7};
constexpr IPRange rfc4380{false, {0x20, 0x01, 0x00, 0x00}, 32};
constexpr IPRange rfc4843{false, {0x20, 0x01, 0x00, 0x10}, 28};
constexpr IPRange rfc4862{false, {0xFE, 0x80}, 64};
constexpr IPRange rfc6052{false, {0, 0x64, 0xFF, 0x9B}, 96};
constexpr IPRange rfc6145{false, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}, 96};
constexpr IPRange zero4{true, {0}, 8};

bool prefixMatch(const uint8_t* a, const uint8_t* prefix, int bits) {
  int whole = bits / 8;
  if (std::memcmp(a, prefix, whole) != 0) return false;
  int rest = bits % 8;
  // Returning here also keeps a[whole] from being read past the end when the prefix covers the
  // whole address.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (prefix[whole] & mask);
}

bool inRange(const IPRange& r, common::ByteSpan ip) {
  const uint8_t* a = r.v4 ? ipv4Form(ip) : ipv6Form(ip);
  return a != nullptr && prefixMatch(a, r.prefix, r.bits);
}

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

std::string ipv6Text(const uint8_t* a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups is shortened to "::", the first on a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer keeps the first run on a tie: 2001:db8:0:0:1:0:0:1 has runs of two at groups
    // 2 and 5 and prints as 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own ++i makes the last step past the run.
      i += bestLen - 1;
      continue;
    }
    // The "::" already separates the next group, so no colon is added after it.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof(buf), "%x", g[i]);
    out += buf;
  }
  return out;
}

common::Error badPort(std::string_view port, const char* why) {
  return common::Error("parsing port \"" + std::string(port) + "\": " + why);
}

// A decimal port from 0 to 65535.
common::Error parsePort(std::string_view text, uint16_t& port) {
  if (text.empty()) return badPort(text, "invalid syntax");
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return badPort(text, "invalid syntax");
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit, so v never exceeds 655359 and a long run of digits cannot overflow
    // it. Leading zeros are accepted: "0080" is 80.
    if (v > 65535) return badPort(text, "value out of range");
  }
  port = static_cast<uint16_t>(v);
  return {};
}

}  // namespace

// An absent IP prints as "<nil>" and a length that is neither 4 nor 16 as "?" and its hex digits,
// so the text is never empty. A mapped IPv4 address prints in dotted form.
std::string IPText(common::ByteSpan ip) {
  if (ip.empty()) return "<nil>";
  if (const uint8_t* v4 = ipv4Form(ip)) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
    return buf;
  }
  if (ip.size() == 16) return ipv6Text(ip.data());
  std::string out = "?";
  out += common::HexLower(ip);
  return out;
}

bool ParseIP(std::string_view text, common::Bytes& ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.assign(buf, buf + 4);
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    ip.assign(buf, buf + 16);
    return true;
  }
  return false;
}

// Splits at the last colon. In "[::1]:80" that is index 5, right behind the bracket, giving "::1"
// and "80"; an unbracketed "::1:80" is refused for its extra colons. The port may come back empty
// or not numeric, since checking it is left to the caller, and host may already be set when an
// error is returned.
common::Error SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  auto fail = [&](const char* why) {
    return common::Error("address " + std::string(text) + ": " + why);
  };
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    // The closing bracket has to stand directly before the last colon; "[::1]:80:90" fails here
    // with too many colons.
    if (end + 1 != i) {
      return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = std::string(text.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(text.substr(0, i));
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // j and k skip the brackets already accounted for, so one found from there on is a stray.
  if (text.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (text.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  port = std::string(text.substr(i + 1));
  return {};
}

NetAddress NewNetAddress(const SockAddr& addr) {
  if (!addr.IsIP()) common::Panicf("Only TCPAddrs are supported. Got: %s", addr.String().c_str());
  return NewNetAddressIPPort(addr.IP(), addr.Port());
}

NetAddress NewNetAddressString(std::string_view text) {
  std::string host, portText;
  if (common::Error err = SplitHostPort(text, host, portText)) throw common::Panic(err.Message());
  common::Bytes ip;
  // An empty host stays an empty IP without a lookup; NewDefaultListener relies on this to
  // recognise "all interfaces". A name takes the first address the resolver returns, of either
  // family.
  if (!host.empty() && !ParseIP(host, ip)) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      if (res != nullptr) ::freeaddrinfo(res);
      throw common::Panic("lookup " + host + ": " +
                          (rc != 0 ? ::gai_strerror(rc) : "no such host"));
    }
    // The bytes are taken out before the list that holds them is freed.
    ip = SockAddr(res->ai_addr, res->ai_addrlen).IP();
    ::freeaddrinfo(res);
  }
  uint16_t port = 0;
  if (common::Error err = parsePort(portText, port)) throw common::Panic(err.Message());
  return NewNetAddressIPPort(std::move(ip), port);
}

NetAddress NewNetAddressIPPort(common::Bytes ip, uint16_t port) {
  NetAddress na;
  na.IP = std::move(ip);
  na.Port = port;
  // str_ is still empty at this point, so String() builds the text instead of returning a stored
  // one.
  na.str_ = na.String();
  return na;
}

common::Error NetAddress::AfterDecode() {
  // Cleared first because String() returns a non-empty str_ without looking at IP or Port, and
  // would hand back the text from before decoding.
  str_.clear();
  str_ = String();
  return {};
}

std::string NetAddress::IPString() const { return IPText(IP); }

std::string NetAddress::String() const {
  if (!str_.empty()) return str_;
  std::string host = IPText(IP);
  // A colon in the host can only come from IPv6 text; the brackets keep it apart from the port, as
  // SplitHostPort expects.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(Port);
}

std::shared_ptr<TCPConn> NetAddress::Dial(common::Error& err) const {
  return DialTCP(ToSockAddr(), std::chrono::steady_clock::duration::max(), err);
}

std::shared_ptr<TCPConn> NetAddress::DialTimeout(std::chrono::steady_clock::duration timeout,
                                                 common::Error& err) const {
  return DialTCP(ToSockAddr(), timeout, err);
}

bool NetAddress::IsIPv4() const { return ipv4Form(IP) != nullptr; }

// Refuses the all-zero address of both families, IPv4 broadcast, and the IPv6 range of RFC3849.
bool NetAddress::Valid() const {
  if (const uint8_t* v4 = ipv4Form(IP)) {
    static constexpr uint8_t kBroadcast[4] = {255, 255, 255, 255};
    return !allZero(v4, 4) && std::memcmp(v4, kBroadcast, 4) != 0;
  }
  if (const uint8_t* v6 = ipv6Form(IP)) return !allZero(v6, 16) && !RFC3849();
  return false;  // absent, or a length no IP has
}

bool NetAddress::Local() const {
  if (const uint8_t* v4 = ipv4Form(IP)) return v4[0] == 127 || inRange(zero4, IP);
  if (const uint8_t* v6 = ipv6Form(IP)) return allZero(v6, 15) && v6[15] == 1;
  return false;
}

bool NetAddress::Routable() const {
  return Valid() && !(RFC1918() || RFC3927() || RFC4862() || RFC4193() || RFC4843() || Local());
}

bool NetAddress::RFC1918() const {
  return inRange(rfc1918_10, IP) || inRange(rfc1918_192, IP) || inRange(rfc1918_172, IP);
}
bool NetAddress::RFC3849() const { return inRange(rfc3849, IP); }
bool NetAddress::RFC3927() const { return inRange(rfc3927, IP); }
bool NetAddress::RFC3964() const { return inRange(rfc3964, IP); }
bool NetAddress::RFC4193() const { return inRange(rfc4193, IP); }
bool NetAddress::RFC4380() const { return inRange(rfc4380, IP); }
bool NetAddress::RFC4843() const { return inRange(rfc4843, IP); }
bool NetAddress::RFC4862() const { return inRange(rfc4862, IP); }
bool NetAddress::RFC6052() const { return inRange(rfc6052, IP); }
bool NetAddress::RFC6145() const { return inRange(rfc6145, IP); }

// Ranks how well this address can reach o, from 0 to 5, and is not symmetric: a plain IPv6 address
// gets 4 towards an IPv4 one, which gets 1 the other way. An address that is not routable itself
// gets 0 whatever o is; an unroutable o still gives 1.
int NetAddress::ReachabilityTo(const NetAddress& o) const {
  enum { kUnreachable = 0, kDefault, kTeredo, kIpv6Weak, kIpv4, kIpv6Strong };
  if (!Routable()) return kUnreachable;
  if (RFC4380()) {
    if (!o.Routable()) return kDefault;
    if (o.RFC4380()) return kTeredo;
    if (o.IsIPv4()) return kIpv4;
    return kIpv6Weak;
  }
  if (IsIPv4()) return o.Routable() && o.IsIPv4() ? kIpv4 : kDefault;
  // Only routable IPv6 outside the RFC4380 range gets this far. The narrower ranges of o are
  // tested first, so 5 is left for an ordinary IPv6 peer.
  if (!o.Routable()) return kDefault;
  if (o.RFC4380()) return kTeredo;
  if (o.IsIPv4()) return kIpv4;
  if (o.RFC3964() || o.RFC6052() || o.RFC6145()) return kIpv6Weak;
  return kIpv6Strong;
}

}  // namespace p2p
