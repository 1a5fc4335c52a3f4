/*
 * Turns the address book into its JSON text and reads that text back. Encoding builds the text
 * piece by piece with appendString, indent and appendAddress, which fixes the layout down to the
 * tab; decoding leaves the syntax to nlohmann::json and then checks the values one by one. The
 * checking helpers give up by throwing Failure through fail, and DecodeAddrBookJSON catches it and
 * returns it as a common::Error. Times go through FormatRFC3339Nano and ParseRFC3339 in both
 * directions. Nothing here keeps state between calls or touches the disk.
 */
#include "engine/p2p/pex/addrbook_file.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_set>

#include "engine/common/time.h"

namespace p2p::pex {
namespace {

using json = nlohmann::json;

// ---- writing ----

// A JSON string as Go's encoder writes it: HTML-safe, U+2028 and U+2029 escaped.
void appendString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a byte of 0x80 or more held in a signed char would be negative, pass the c
    // < 0x20 test below and index kHex out of range.
    const auto c = static_cast<unsigned char>(s[i]);
    // Inside this switch, continue moves on to the next byte of the for loop, while the default's
    // break falls through to the checks below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Steps over two of the three bytes; the loop's own ++i takes the third.
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

void indent(int level, std::string& out) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level), '\t');
}

// The IP as its text; an absent IP (a source nobody named) as "".
bool ipText(const common::Bytes& ip, std::string& out) {
  if (ip.empty()) return true;
  if (ip.size() != 4 && ip.size() != 16) return false;
  out = IPText(ip);
  return true;
}

// level is the depth of the line that holds the opening brace: members go one deeper and the
// closing brace returns to it. The IP is converted first, so a false return leaves out as it was.
bool appendAddress(const NetAddress& a, int level, std::string& out) {
  std::string ip;
  if (!ipText(a.IP, ip)) return false;
  out.push_back('{');
  indent(level + 1, out);
  out += "\"IP\": ";
  appendString(ip, out);
  out.push_back(',');
  indent(level + 1, out);
  out += "\"Port\": " + std::to_string(a.Port);
  indent(level, out);
  out.push_back('}');
  return true;
}

// ---- reading ----

struct Failure {
  std::string what;
};

[[noreturn]] void fail(std::string what) { throw Failure{std::move(what)}; }

// A missing member and one set to null look the same to callers: both give nullptr. The pointer
// leads into obj and lives no longer than it does.
const json* field(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Refuses a value that T cannot hold instead of wrapping it: 65536 for a uint16_t port fails here
// and does not become 0. The parser stores non-negative literals as unsigned, so those take the
// first branch and negative ones the second. A number written with a fraction, such as 1.5, is not
// an integer to the parser and fails at once.
template <class T>
T integer(const json& v, const std::string& where) {
  if (!v.is_number_integer()) fail("cannot read " + v.dump() + " as a number for " + where);
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      fail("number " + v.dump() + " out of range for " + where);
    }
    return static_cast<T>(u);
  }
  const int64_t s = v.get<int64_t>();
  // The limits of an unsigned T are compared as uint64_t, since the maximum of uint64_t does not
  // fit in int64_t.
  if constexpr (std::is_unsigned_v<T>) {
    if (s < 0) fail("number " + v.dump() + " out of range for " + where);
    if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      fail("number " + v.dump() + " out of range for " + where);
    }
  } else {
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        s > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      fail("number " + v.dump() + " out of range for " + where);
    }
  }
  return static_cast<T>(s);
}

// The reference points into the parsed document, so copy the text if it has to outlive v.
const std::string& text(const json& v, const std::string& where) {
  if (!v.is_string()) fail("cannot read " + v.dump() + " as a text for " + where);
  return v.get_ref<const std::string&>();
}

// A missing IP or port keeps its default, empty or 0. An empty IP text is accepted as well,
// because ipText writes an absent IP that way and such a file has to load again.
NetAddress address(const json& v, const std::string& where) {
  if (!v.is_object()) fail("cannot read " + v.dump() + " as an address for " + where);
  common::Bytes ip;
  uint16_t port = 0;
  if (const json* f = field(v, "IP")) {
    const std::string& t = text(*f, where + ".IP");
    if (!t.empty() && !ParseIP(t, ip)) fail("invalid IP address: " + t);
  }
  if (const json* f = field(v, "Port")) port = integer<uint16_t>(*f, where + ".Port");
  return NewNetAddressIPPort(std::move(ip), port);
}

common::Time timeField(const json& obj, const char* name, const std::string& where) {
  common::Time t;
  if (const json* f = field(obj, name)) {
    const std::string& s = text(*f, where + "." + name);
    if (!ParseRFC3339(s, t)) fail("parsing time \"" + s + "\" for " + where + "." + name);
  }
  return t;
}

knownAddress entry(const json& v, size_t i) {
  const std::string where = "Addrs[" + std::to_string(i) + "]";
  if (!v.is_object()) fail(where + " is not an entry");
  knownAddress ka;
  const json* addr = field(v, "Addr");
  if (addr == nullptr) fail(where + " has no Addr");
  ka.Addr = address(*addr, where + ".Addr");
  if (const json* f = field(v, "Src")) ka.Src = address(*f, where + ".Src");
  if (const json* f = field(v, "Attempts"))
    ka.Attempts = integer<uint32_t>(*f, where + ".Attempts");
  ka.LastAttempt = timeField(v, "LastAttempt", where);
  ka.LastSuccess = timeField(v, "LastSuccess", where);
  if (const json* f = field(v, "BucketType")) {
    ka.BucketType = integer<uint8_t>(*f, where + ".BucketType");
  } else {
    // The struct starts out as bucketTypeNew, so without this an entry lacking its class would
    // pass as new; 0 makes the check below refuse it.
    ka.BucketType = 0;
  }
  if (ka.BucketType != bucketTypeNew && ka.BucketType != bucketTypeOld) {
    fail(where + " has bucket type " + std::to_string(ka.BucketType));
  }
  const int64_t limit = ka.isNew() ? kNewBucketCount : kOldBucketCount;
  if (const json* f = field(v, "Buckets")) {
    if (!f->is_array()) fail("cannot read " + f->dump() + " as a list for " + where + ".Buckets");
    for (const json& b : *f) {
      const int64_t idx = integer<int64_t>(b, where + ".Buckets");
      if (idx < 0 || idx >= limit) {
        fail(where + " lists bucket " + std::to_string(idx) + " of " + std::to_string(limit));
      }
      ka.Buckets.push_back(idx);
    }
  }
  // An old entry may be in no bucket. A null list and a missing one both arrive here as empty
  // Buckets.
  if (ka.isNew() && ka.Buckets.empty()) fail(where + " is new and in no bucket");
  return ka;
}

// month must be 1 to 12, as it indexes the table. By the leap rule 2000 has a 29 February, while
// 1900 and 2015 do not.
int daysIn(int64_t year, unsigned month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month != 2) return kDays[month - 1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. Text that is too short
// gives false, and out is set only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(const common::Time& t) {
  const int32_t offset = t.DisplayOffset();
  const int64_t local = t.sec + offset;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Division rounds toward zero, so a moment before 1970 leaves a negative remainder. For local =
  // -1 the pair 0 and -1 becomes day -1 and second 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const common::CivilDate date = common::CivilFromDays(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(date.year), date.month, date.day,
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nsec);
    // nsec is not 0 here, so a non-zero digit stops the trimming before it reaches the dot:
    // 120000000 gives ".120000000" and then ".12".
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    // Works on the magnitude and writes the sign apart, so both parts stay positive: -19800
    // seconds is 330 minutes, written "-05:30".
    const int32_t m = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', m / 60, m % 60);
    out += buf;
  }
  return out;
}

bool ParseRFC3339(std::string_view s, common::Time& out) {
  int year, month, day, hour, minute, second;
  // The length test has to come before the separators are indexed; the last one looked at is
  // s[16].
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  // The month is checked before daysIn uses it as an index. A second of 60 is refused, so leap
  // seconds do not load.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first digit is worth 100000000 ns and each later one a tenth of that, so ".12" adds
    // 100000000 and 20000000. After nine digits scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return false;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int zh, zm;
    if (!digits(s, pos + 1, 2, zh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, zm) || zh > 23 || zm > 59) {
      return false;
    }
    offset = (zh * 3600 + zm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  const int64_t days =
      common::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  out = common::Time();
  // The text gives local time, and subtracting the offset makes it UTC: 14:00 at +02:00 is stored
  // as 12:00.
  out.sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  out.nsec = static_cast<int32_t>(nsec);
  out.offset = offset;
  return true;
}

// err is written only on failure, together with an empty result, so it has to come in empty for
// the caller to tell the outcomes apart. The pointers in addrs must not be null.
std::string EncodeAddrBookJSON(const std::string& key,
                               const std::vector<const knownAddress*>& addrs, common::Error& err) {
  std::string out;
  out.reserve(64 + addrs.size() * 400);
  out += "{";
  indent(1, out);
  out += "\"Key\": ";
  appendString(key, out);
  out += ",";
  indent(1, out);
  out += "\"Addrs\": [";
  for (size_t i = 0; i < addrs.size(); ++i) {
    const knownAddress& ka = *addrs[i];
    if (i > 0) out.push_back(',');
    indent(2, out);
    out.push_back('{');
    indent(3, out);
    out += "\"Addr\": ";
    if (!appendAddress(ka.Addr, 3, out)) {
      err = common::Error("json: error calling MarshalText for type net.IP: invalid IP address");
      return "";
    }
    out.push_back(',');
    indent(3, out);
    out += "\"Src\": ";
    if (!appendAddress(ka.Src, 3, out)) {
      err = common::Error("json: error calling MarshalText for type net.IP: invalid IP address");
      return "";
    }
    out.push_back(',');
    for (const auto& [name, t] :
         {std::pair{"LastAttempt", &ka.LastAttempt}, std::pair{"LastSuccess", &ka.LastSuccess}}) {
      // "Attempts" stands between "Src" and "LastAttempt" in the layout, so it goes out in the
      // first round of this loop.
      if (std::string_view(name) == "LastAttempt") {
        indent(3, out);
        out += "\"Attempts\": " + std::to_string(ka.Attempts) + ",";
      }
      const std::string s = FormatRFC3339Nano(*t);
      // The year must take exactly four characters, with the first '-' at index 4. Year 10000
      // moves it to index 5, and a negative year puts one at index 0.
      if (s.size() < 4 || s[0] == '-' || s.find('-') != 4) {
        err = common::Error("Time.MarshalJSON: year outside of range [0,9999]");
        return "";
      }
      indent(3, out);
      out += "\"";
      out += name;
      out += "\": ";
      appendString(s, out);
      out.push_back(',');
    }
    indent(3, out);
    out += "\"BucketType\": " + std::to_string(ka.BucketType) + ",";
    indent(3, out);
    out += "\"Buckets\": ";
    if (ka.Buckets.empty()) {
      out += "null";
    } else {
      out.push_back('[');
      for (size_t b = 0; b < ka.Buckets.size(); ++b) {
        if (b > 0) out.push_back(',');
        indent(4, out);
        out += std::to_string(ka.Buckets[b]);
      }
      indent(3, out);
      out.push_back(']');
    }
    indent(2, out);
    out.push_back('}');
  }
  // With no entries the closing bracket stays on the same line, giving "[]".
  if (!addrs.empty()) indent(1, out);
  out += "]";
  indent(0, out);
  out += "}";
  return out;
}

// out is cleared at the start and again when a check fails, so an error never leaves part of a
// document in it.
common::Error DecodeAddrBookJSON(std::string_view input, addrBookJSON& out) {
  out = addrBookJSON();
  json doc;
  try {
    doc = json::parse(input.begin(), input.end());
  } catch (const json::exception& e) {
    return common::Error(e.what());
  }
  // A document that is just null counts as an empty book, not as an error.
  if (doc.is_null()) return {};
  try {
    if (!doc.is_object()) fail("the document is not an object");
    if (const json* f = field(doc, "Key")) out.Key = text(*f, "Key");
    const json* addrs = field(doc, "Addrs");
    if (addrs == nullptr) return {};
    if (!addrs->is_array()) fail("cannot read " + addrs->dump() + " as a list for Addrs");
    std::unordered_set<std::string> seen;
    out.Addrs.reserve(addrs->size());
    for (size_t i = 0; i < addrs->size(); ++i) {
      knownAddress ka = entry((*addrs)[i], i);
      if (!seen.insert(ka.Addr.String()).second) {
        fail("Addrs[" + std::to_string(i) + "] repeats " + ka.Addr.String());
      }
      out.Addrs.push_back(std::move(ka));
    }
  } catch (const Failure& f) {
    out = addrBookJSON();
    return common::Error(f.what);
  }
  return {};
}

}  // namespace p2p::pex
