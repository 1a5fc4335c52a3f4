// NetAddress: a peer endpoint (an IP and a TCP port) with its text form, its codec form and
// the address-class tests that decide whether an address is worth remembering.
//
// An IPv4 address may be held in 4 bytes or in the 16-byte IPv4-mapped form (::ffff:a.b.c.d);
// both print and test alike, and a mapped address is IPv4 for every test (it is never inside
// an IPv6 range such as rfc6145). An IP of any other length than 0, 4 or 16 (possible only
// in bytes from a peer) is not Valid and is inside no range.
//
// Values are immutable once built; every const method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/p2p/socket.h"

namespace p2p {

class NetAddress {
 public:
  common::Bytes IP;  // 4 or 16 bytes, or empty for an absent IP
  uint16_t Port = 0;

  NetAddress() = default;

  static constexpr std::string_view kTypeName = "p2p.NetAddress";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("IP", &NetAddress::IP),
                           binary::Field("Port", &NetAddress::Port));
  }
  // Caches the text of a decoded address.
  common::Error AfterDecode();

  // "1.2.3.4:46656", "[2001:db8::1]:46656", "<nil>:46656".
  std::string String() const;

  // True when other is a NetAddress with the same text; any other type gives false.
  bool Equals(const NetAddress& other) const { return String() == other.String(); }
  template <class T>
  bool Equals(const T&) const {
    return false;
  }
  // Byte-wise order of the texts. Another type aborts: "Cannot compare unequal types".
  bool Less(const NetAddress& other) const { return String() < other.String(); }
  template <class T>
  [[noreturn]] bool Less(const T&) const {
    throw common::Panic("Cannot compare unequal types");
  }

  // A TCP connection to this address, or the error. DialTimeout gives up after timeout.
  std::shared_ptr<TCPConn> Dial(common::Error& err) const;
  std::shared_ptr<TCPConn> DialTimeout(std::chrono::steady_clock::duration timeout,
                                       common::Error& err) const;
  // The socket address of IP and Port (no family when the IP is absent or malformed).
  SockAddr ToSockAddr() const { return SockAddr::FromIPPort(IP, Port); }

  // The IP's own text, without the port: "1.2.3.4", "2001:db8::1", "<nil>".
  std::string IPString() const;
  // Whether the IP has an IPv4 form (4 bytes or IPv4-mapped).
  bool IsIPv4() const;

  bool Valid() const;
  bool Local() const;
  bool Routable() const;
  bool RFC1918() const;
  bool RFC3849() const;
  bool RFC3927() const;
  bool RFC3964() const;
  bool RFC4193() const;
  bool RFC4380() const;
  bool RFC4843() const;
  bool RFC4862() const;
  bool RFC6052() const;
  bool RFC6145() const;

  // How well this address can reach o: 0 unreachable, 1 default, 2 Teredo, 3 weak IPv6,
  // 4 IPv4, 5 strong IPv6.
  int ReachabilityTo(const NetAddress& o) const;

 private:
  friend NetAddress NewNetAddressIPPort(common::Bytes ip, uint16_t port);
  std::string str_;  // the cached text; empty until computed
};

// From the address of a TCP socket. Any other family aborts:
// "Only TCPAddrs are supported. Got: %v".
NetAddress NewNetAddress(const SockAddr& addr);
// From "host:port" (an IPv6 host in brackets). An IP literal is used as it is, another
// non-empty host is resolved and its first address taken, an empty host gives an absent IP.
// The port is decimal, 0 to 65535. A text that does not split, a failed lookup and a bad
// port abort with the failing step's error. Only for trusted text (own address, seeds).
NetAddress NewNetAddressString(std::string_view text);
NetAddress NewNetAddressIPPort(common::Bytes ip, uint16_t port);

// Splits "host:port" by the usual host-port rule: the host may be empty, an IPv6 host sits in
// brackets, and the port is whatever follows the last colon (unchecked). Errors such as
// "address <text>: missing port in address".
common::Error SplitHostPort(std::string_view text, std::string& host, std::string& port);

// Parses an IP literal (dotted IPv4, 4 bytes; or IPv6 text, 16 bytes). False for anything else.
bool ParseIP(std::string_view text, common::Bytes& ip);

// The standard text of an IP: dotted decimal for IPv4 (also when held mapped), the RFC 5952
// form for IPv6, "<nil>" for empty, "?" followed by hex digits for a malformed length.
std::string IPText(common::ByteSpan ip);

}  // namespace p2p
