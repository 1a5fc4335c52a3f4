/*
 * Turns a log record into one line of text, appended to a string the caller owns. The terminal and
 * logfmt writers differ in time form, colour and padding, but both send values through
 * AppendLogfmtValue, which hands anything textual to AppendText. That function copies a text
 * verbatim if IsBare accepts it and otherwise quotes it through AppendEscaped. The one piece of
 * state is the time cache in LocalTm, kept per thread, so it needs no lock.
 */
#include "engine/logger/format.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "engine/common/utf8.h"

namespace logger {
namespace {

constexpr size_t kMsgJust = 40;

int LvlColor(Lvl lvl) {
  switch (lvl) {
    case Lvl::Crit:
      return 35;
    case Lvl::Error:
      return 31;
    case Lvl::Warn:
      return 33;
    case Lvl::Info:
      return 32;
    case Lvl::Debug:
      return 36;
  }
  return 0;
}

void AppendHexByte(unsigned char c, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Appends s with every byte that could control a terminal or end the line escaped.
// quoting: also escape '"' and '\\' (inside a quoted logfmt value). Returns the number of
// characters appended, for padding.
size_t AppendEscaped(std::string_view s, bool quoting, std::string& out) {
  size_t chars = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Escapes are pure ASCII, so the bytes added since start equal the characters added. A valid
    // multi-byte sequence counts as one and skips that sum: "é" and a line feed give 1 + 2 = 3.
    size_t start = out.size();
    if (c >= 0x20 && c < 0x7F) {
      if (quoting && (c == '"' || c == '\\')) out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendHexByte(c, out);
      }
      ++i;
    } else if (size_t n = common::Utf8Len(s, i); n == 0) {
      // Only one byte is consumed, so decoding tries again at the next one: a cut E2 82 becomes
      // the two escapes \xe2 and \x82.
      AppendHexByte(c, out);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // C1 controls (U+0080..U+009F) include CSI, which some terminals obey.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      i += 2;
    } else {
      out.append(s.data() + i, n);
      i += n;
      ++chars;
      continue;
    }
    chars += out.size() - start;
  }
  return chars;
}

// True when s can be written bare in logfmt: printable ASCII without blanks, '=', quotes or
// backslashes, or valid UTF-8 beyond ASCII that is not a control character.
bool IsBare(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c <= ' ' || c >= 0x7F || c == '=' || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    size_t n = common::Utf8Len(s, i);
    // This and the ASCII test above must reject whatever AppendEscaped would change, because
    // AppendText copies a bare text without escaping it.
    if (n == 0 || (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)) {
      return false;
    }
    i += n;
  }
  return true;
}

void AppendText(std::string_view s, std::string& out) {
  if (IsBare(s)) {
    out.append(s);
    return;
  }
  out += '"';
  AppendEscaped(s, true, out);
  out += '"';
}

template <class T>
void AppendNumber(T v, std::string& out) {
  // The longest values, such as 18446744073709551615, take 20 characters, so the conversion cannot
  // run out of room and its error code is not checked.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendFloat(double v, std::string& out) {
  char buf[400];  // the fixed form of the largest double has 309 digits
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  out.append(buf, res.ptr);
}

// Broken-down local time of a record, cached per thread for the current second: localtime_r
// is by far the costliest step of a line.
const struct tm& LocalTm(int64_t sec, long& gmtoff) {
  thread_local int64_t cached_sec = INT64_MIN;
  thread_local struct tm cached {};
  // The cache is keyed by the second alone: a changed TZ shows only once another second is asked
  // for. Such a call also overwrites what an earlier returned reference on this thread points to.
  if (sec != cached_sec) {
    time_t t = static_cast<time_t>(sec);
    // A failed conversion leaves zeros, which print as month 01, day 00 with offset 0, and is
    // cached like any other result.
    if (localtime_r(&t, &cached) == nullptr) std::memset(&cached, 0, sizeof cached);
    cached_sec = sec;
  }
  gmtoff = cached.tm_gmtoff;
  return cached;
}

void Append2(int v, std::string& out) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// "01-02|15:04:05" in local time.
void AppendTermTime(const common::Time& t, std::string& out) {
  long off;
  const struct tm& tm = LocalTm(t.sec, off);
  Append2(tm.tm_mon + 1, out);
  out += '-';
  Append2(tm.tm_mday, out);
  out += '|';
  Append2(tm.tm_hour, out);
  out += ':';
  Append2(tm.tm_min, out);
  out += ':';
  Append2(tm.tm_sec, out);
}

// "2006-01-02T15:04:05-0700" of the instant, in the given zone offset (seconds east).
void AppendISOTime(int64_t sec, long off, std::string& out) {
  // Shifting the instant and then converting as UTC gives the wall-clock time of the offset
  // without touching the process zone: 05:06:07 UTC with -25200 gives 22:06:07 of the day before.
  time_t shifted = static_cast<time_t>(sec + off);
  struct tm tm {};
  if (gmtime_r(&shifted, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
  char buf[64];
  // The sign is printed apart, so hours and minutes come from the absolute value: 19800 gives 5
  // and 330 % 60 = 30, written +0530.
  long aoff = off < 0 ? -off : off;
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld%02ld",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, off < 0 ? '-' : '+', aoff / 3600, aoff / 60 % 60);
  out.append(buf, static_cast<size_t>(n));
}

void AppendColored(int color, std::string_view s, std::string& out) {
  out += "\x1b[";
  AppendNumber(color, out);
  out += 'm';
  AppendEscaped(s, false, out);
  out += "\x1b[0m";
}

void FormatTerminal(const Record& r, std::string& out) {
  int color = LvlColor(r.lvl);
  // The view below spans all four bytes, so a level name must have at least four letters, the
  // first four lower-case for the shift to capitals to work.
  char upper[4];
  std::string_view name = LvlString(r.lvl);
  for (size_t i = 0; i < 4 && i < name.size(); ++i) {
    upper[i] = static_cast<char>(name[i] - 'a' + 'A');
  }
  AppendColored(color, std::string_view(upper, 4), out);
  out += '[';
  AppendTermTime(r.time, out);
  out += "] ";
  size_t chars = AppendEscaped(r.msg, false, out);
  out += ' ';
  bool pairs = !r.ctx.empty() || !r.call.empty();
  // Escapes count at their written length. "Hello" gets 40 - 5 = 35 blanks on top of the one just
  // written; from 40 characters on none is added.
  if (pairs && chars < kMsgJust) out.append(kMsgJust - chars, ' ');
  bool first = true;
  for (auto span : {r.ctx, r.call}) {
    for (const Field& f : span) {
      if (!first) out += ' ';
      first = false;
      AppendColored(color, f.key, out);
      out += '=';
      AppendLogfmtValue(f.value, out);
    }
  }
  out += '\n';
}

void FormatLogfmt(const Record& r, std::string& out) {
  long off;
  LocalTm(r.time.sec, off);
  out += "t=";
  AppendISOTime(r.time.sec, off, out);
  out += " lvl=";
  out.append(LvlString(r.lvl));
  out += " msg=";
  AppendText(r.msg, out);
  for (auto span : {r.ctx, r.call}) {
    for (const Field& f : span) {
      out += ' ';
      AppendEscaped(f.key, false, out);
      out += '=';
      AppendLogfmtValue(f.value, out);
    }
  }
  out += '\n';
}

}  // namespace

Format TerminalFormat() { return &FormatTerminal; }
Format LogfmtFormat() { return &FormatLogfmt; }

void AppendLogfmtValue(const Value& v, std::string& out) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) { out += "nil"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { AppendNumber(i, out); }
    void operator()(uint64_t u) { AppendNumber(u, out); }
    void operator()(double d) { AppendFloat(d, out); }
    void operator()(std::string_view s) { AppendText(s, out); }
    void operator()(const std::string& s) { AppendText(s, out); }
    void operator()(common::ByteSpan b) {
      static const char kHex[] = "0123456789ABCDEF";
      // Messages of peers and clients reach debug lines whole: a megabyte block part would
      // cost two megabytes of text on every send.
      const size_t shown = std::min(b.size(), kMaxLoggedBytes);
      for (uint8_t c : b.first(shown)) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      if (shown < b.size()) {
        out += "...(";
        AppendNumber(static_cast<uint64_t>(b.size() - shown), out);
        out += " bytes left out)";
      }
    }
    // A time value is shown in its own offset, while the record's time is shown in the local zone.
    void operator()(const common::Time& t) { AppendISOTime(t.sec, t.offset, out); }
    void operator()(const common::Error& e) {
      if (e.IsNil()) {
        out += "nil";
      } else {
        AppendText(e.Message(), out);
      }
    }
    void operator()(const Lazy& l) {
      std::string s;
      // The object's text is made only now, when a line is written, and goes through AppendText to
      // be quoted and escaped like other texts.
      l.append(l.obj, s);
      AppendText(s, out);
    }
  };
  std::visit(Visitor{out}, v);
}

}  // namespace logger
