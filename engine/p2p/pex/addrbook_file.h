// The address book's file, addrbook.json: {"Key": ..., "Addrs": [entries]}, one tab per
// level of indentation and no final line break. An entry holds "Addr" and "Src" (objects of
// "IP", the address as text, and "Port"), "Attempts", "LastAttempt" and "LastSuccess" (RFC
// 3339 texts with nanoseconds, trailing zeros dropped), "BucketType" and "Buckets" (null
// when empty).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/time.h"
#include "engine/p2p/pex/addrbook.h"

namespace p2p::pex {

struct addrBookJSON {
  std::string Key;
  std::vector<knownAddress> Addrs;
};

// The document for key and addrs, in that order. An address that cannot be written (an IP
// of a length no IP has) is the error.
std::string EncodeAddrBookJSON(const std::string& key,
                               const std::vector<const knownAddress*>& addrs, common::Error& err);

// Reads a document. Besides malformed JSON, wrong types, IP texts that are no address and
// bad times, it refuses what the book could not hold: a class other than 1 (new) or 2
// (old), a bucket index outside its class's range, an entry without "Addr", an address
// listed twice, and a new entry in no bucket. IPs come back as the text says (4 bytes for
// IPv4); the book widens them.
common::Error DecodeAddrBookJSON(std::string_view text, addrBookJSON& out);

// "2006-01-02T15:04:05.999999999Z07:00": the time in its own zone offset ("Z" for UTC),
// fraction without trailing zeros (none for whole seconds).
std::string FormatRFC3339Nano(const common::Time& t);
// The inverse; the offset read becomes the time's offset.
bool ParseRFC3339(std::string_view text, common::Time& out);

}  // namespace p2p::pex
