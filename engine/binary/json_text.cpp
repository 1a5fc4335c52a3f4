/*
 * Escapes UTF-8 strings into JSON text, and converts times to and from a fixed-column layout. The
 * time functions share the day and month name tables, so a name that one prints is a name the
 * other accepts. Formatting adds the zone offset before splitting the seconds into calendar
 * fields, and parsing subtracts it again after joining them. A failed parse sets err and returns a
 * default time, while a successful one leaves err untouched.
 */
#include "engine/binary/json_text.h"

#include <cstdio>
#include <cstring>

#include "engine/common/time.h"
#include "engine/common/utf8.h"

namespace binary {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned c) {
  char buf[6] = {'\\',        'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
                 kHex[c & 15]};
  out.append(buf, 6);
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// C++ division truncates toward zero, so one is subtracted when there is a remainder and the signs
// differ: floorDiv(-1, 86400) is 0 - 1 = -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          appendU(out, c);
          break;
        default:
          if (c < 0x20) {
            appendU(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = common::Utf8Len(s, i);
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The low bit of the third byte tells the two apart: A8 gives 0x2028 and A9 gives 0x2029.
      appendU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

std::string FormatTime(const common::Time& t) {
  const int32_t zone = t.DisplayOffset();
  int64_t local = t.sec + zone;
  // Rounding down keeps secs within 0..86399 before 1970 too: local = -1 gives day -1 and 86399
  // seconds, which is 23:59:59 on 31 December 1969.
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  const common::CivilDate date = common::CivilFromDays(days);
  // days % 7 can be as low as -6, so 7 is added before the Thursday index 4. Day -1 gives (-1 + 7
  // + 4) % 7 = 3, a Wednesday.
  int wd = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  int off = zone;
  char sign = off < 0 ? '-' : '+';
  // The sign is saved first, so the hour and minute divisions work on a positive number: -19800
  // prints as -0530.
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %02u %02d:%02d:%02d %c%02d%02d %04lld", kDays[wd],
                kMonths[date.month - 1], date.day, static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60), sign, off / 3600,
                off / 60 % 60, static_cast<long long>(date.year));
  return buf;
}

common::Time ParseTime(std::string_view s, common::Error& err) {
  auto fail = [&]() {
    err =
        common::Errorf("parsing time \"%.*s\" as \"Mon Jan 02 15:04:05 -0700 2006\": cannot parse",
                       static_cast<int>(s.size()), s.data());
    return common::Time();
  };
  // Mon Jan 02 15:04:05 -0700 2006
  // 0123456789012345678901234567890
  if (s.size() < 30) return fail();
  // Does no bounds check of its own; the length test above keeps the columns it is given inside s.
  auto digits = [&](size_t at, size_t len, int& out) {
    out = 0;
    for (size_t k = 0; k < len; ++k) {
      char c = s[at + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int wd = -1, mon = -1;
  for (int k = 0; k < 7; ++k)
    if (s.substr(0, 3) == kDays[k]) wd = k;
  for (int k = 0; k < 12; ++k)
    if (s.substr(4, 3) == kMonths[k]) mon = k + 1;
  int day, hh, mm, ss, zh, zm, year;
  // The weekday name has to be a known one, but it is not compared with the date.
  if (wd < 0 || mon < 0 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || s[19] != ' ' || (s[20] != '+' && s[20] != '-') || s[25] != ' ' ||
      !digits(8, 2, day) || !digits(11, 2, hh) || !digits(14, 2, mm) || !digits(17, 2, ss) ||
      !digits(21, 2, zh) || !digits(23, 2, zm) || s.size() != 30 || !digits(26, 4, year))
    return fail();
  // February holds its leap-year length here, and the next lines lower it to 28 for other years.
  // 1900 divides by 100 but not by 400, so it gets 28.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = (mon == 2 && !leap) ? 28 : kMonthDays[mon - 1];
  if (day < 1 || day > maxDay || hh > 23 || mm > 59 || ss > 59 || zm > 59) {
    err = common::Errorf("parsing time \"%.*s\": day, hour, minute or second out of range",
                         static_cast<int>(s.size()), s.data());
    return common::Time();
  }
  // One sign covers hours and minutes together: -0530 gives -(18000 + 1800) = -19800.
  int offset = (zh * 3600 + zm * 60) * (s[20] == '-' ? -1 : 1);
  common::Time t;
  // The fields are local time, so the offset is subtracted to reach UTC: midnight on 1 January
  // 1970 at +0100 becomes -3600.
  t.sec =
      common::DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
      hh * 3600 + mm * 60 + ss - offset;
  t.nsec = 0;
  t.offset = offset;
  return t;
}

}  // namespace binary
