// Time: an instant with nanosecond precision and the zone offset it is shown in.
#pragma once

#include <climits>
#include <cstdint>
#include <ctime>

namespace common {

// A default Time is the zero time, January 1 of year 1, 00:00:00 UTC: the value of a time
// that was never set (for example an absent genesis time).
struct Time {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01 00:00:00 UTC

  int64_t sec = kZeroSec;  // whole seconds since 1970-01-01 00:00:00 UTC (floor)
  int32_t nsec = 0;        // 0..999,999,999 within the second
  // Zone offset east of UTC in seconds, for display only; kLocal means the process's local
  // zone at that instant, worked out only when the time is shown (decoding is hot, display
  // rare).
  static constexpr int32_t kLocal = INT32_MIN;
  int32_t offset = 0;

  // Nanoseconds since 1970 in wrapping 64-bit arithmetic (times outside 1677..2262 wrap).
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec) * 1000000000ULL +
                                static_cast<uint64_t>(nsec));
  }
  // The instant `ns` nanoseconds after 1970, shown in UTC.
  static Time FromUnixNano(int64_t ns) {
    Time t;
    t.sec = ns / 1000000000;
    int64_t r = ns % 1000000000;
    if (r < 0) {
      r += 1000000000;
      t.sec -= 1;
    }
    t.nsec = static_cast<int32_t>(r);
    return t;
  }
  // The same instant shown in the process's local zone.
  Time InLocal() const {
    Time t = *this;
    t.offset = kLocal;
    return t;
  }
  // The offset to show this time with.
  int32_t DisplayOffset() const {
    if (offset != kLocal) return offset;
    time_t s = static_cast<time_t>(sec);
    struct tm tm {};
    return localtime_r(&s, &tm) != nullptr ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  }
  // The wall time now on the process's clock (engine/common/clock.h), shown in the local
  // zone.
  static Time Now();
  bool IsZero() const { return sec == kZeroSec && nsec == 0; }

  // Instants compare equal regardless of the zone they are shown in.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
  }
};

// A date of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// Days since 1970-01-01 of the date y-m-d (negative before it). REQUIRES: 1 <= m <= 12,
// 1 <= d <= 31. Exact over every day a Time can hold.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The date `days` days after 1970-01-01; the inverse of DaysFromCivil.
constexpr CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = doy - (153 * mp + 2) / 5 + 1;
  date.month = mp < 10 ? mp + 3 : mp - 9;
  date.year = static_cast<int64_t>(yoe) + era * 400 + (date.month <= 2);
  return date;
}

}  // namespace common
