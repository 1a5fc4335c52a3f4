/*
 * Turns elapsed time into round numbers and back, and renders the round state as text.
 * calcRoundInfo reads the clock once and passes that instant to calcRoundInfoAt, which finds the
 * round through calcRoundAt and calcRoundOfElapsed, then works back to the round's start with
 * calcRoundStartTime. Finding a round solves a quadratic in doubles, while round starts are
 * computed in integers. Instants are widened to 128-bit nanoseconds for arithmetic and split into
 * seconds and nanoseconds afterwards.
 */
#include "engine/consensus/round_state.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <ctime>
#include <limits>

#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/mempool/block_budget.h"

namespace consensus {

static_assert(RoundDuration0 == mempool::kRound0Nanos,
              "the block budget is derived from the length of round 0");

namespace {

constexpr __int128 kNanos = 1000000000;

common::Time fromNanos128(__int128 total, int32_t offset) {
  __int128 sec = total / kNanos;
  __int128 rem = total % kNanos;
  // Division truncates toward zero, so a negative total is floored by hand to keep nsec within
  // 0..999999999: a total of -1 becomes sec -1, nsec 999999999.
  if (rem < 0) {
    rem += kNanos;
    sec -= 1;
  }
  common::Time t;
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  // Seconds outside int64 are clamped instead of wrapping; nsec keeps its remainder even then.
  t.sec = static_cast<int64_t>(sec > kMax ? kMax : sec < kMin ? kMin : sec);
  t.nsec = static_cast<int32_t>(rem);
  t.offset = offset;
  return t;
}

__int128 toNanos128(const common::Time& t) {
  return static_cast<__int128>(t.sec) * kNanos + t.nsec;
}

common::Time addNanos128(const common::Time& t, __int128 ns) {
  return fromNanos128(toNanos128(t) + ns, t.offset);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that years start in March and a leap day is the last day of its
  // year. Day 0 (1970-01-01) becomes 719468: era 4, day 135080 of the era, year 369 of the era,
  // day 306 of the year.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
  // down, which keeps doe in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March, 0 to 11. Day 306 gives 10, which is January, and d comes out
  // as 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one higher:
  // 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
}

std::string zoneName(const common::Time& t, int32_t offset) {
  // A local time takes the abbreviation in force at that instant, which can differ between summer
  // and winter. If the lookup yields none, the numeric forms below serve.
  if (t.offset == common::Time::kLocal) {
    time_t s = static_cast<time_t>(t.sec);
    struct tm tm {};
    if (localtime_r(&s, &tm) != nullptr && tm.tm_zone != nullptr) return tm.tm_zone;
  }
  if (offset == 0) return "UTC";
  int32_t off = offset < 0 ? -offset : offset;
  // A fixed offset is its own name: -25200 gives "-0700" and 19800 gives "+0530".
  return common::Fmt("%c%02d%02d", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

}  // namespace

std::string RoundStepString(RoundStepType step) {
  switch (step) {
    case RoundStepNewHeight:
      return "RoundStepNewHeight";
    case RoundStepNewRound:
      return "RoundStepNewRound";
    case RoundStepPropose:
      return "RoundStepPropose";
    case RoundStepPrevote:
      return "RoundStepPrevote";
    case RoundStepPrecommit:
      return "RoundStepPrecommit";
    case RoundStepCommit:
      return "RoundStepCommit";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte.
  common::Panicf("Unknown RoundStep %X", static_cast<unsigned>(step));
}

std::string RoundActionString(RoundActionType action) {
  // Codes are compared by content, so a view into any buffer holding the same two bytes matches.
  if (action == RoundActionPropose) return "RoundActionPropose";
  if (action == RoundActionPrevote) return "RoundActionPrevote";
  if (action == RoundActionPrecommit) return "RoundActionPrecommit";
  if (action == RoundActionTryCommit) return "RoundActionTryCommit";
  if (action == RoundActionCommit) return "RoundActionCommit";
  if (action == RoundActionTryFinalize) return "RoundActionTryFinalize";
  throw common::Panic("Unknown RoundAction " +
                      common::HexUpper(common::ByteSpan(
                          reinterpret_cast<const uint8_t*>(action.data()), action.size())));
}

std::string RoundAction::String() const {
  return "RoundAction{H:" + std::to_string(Height) + " R:" + std::to_string(Round) +
         " A:" + RoundActionString(Action) + "}";
}

std::string TimeString(const common::Time& t) {
  const int32_t offset = t.DisplayOffset();
  const __int128 local = static_cast<__int128>(t.sec) + offset;
  int64_t days = static_cast<int64_t>(local / 86400);
  int64_t secs = static_cast<int64_t>(local % 86400);
  // Borrows a day for instants before 1970: local second -1 becomes day -1, 86399 s, that is
  // 23:59:59 on 1969-12-31.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out =
      common::Fmt("%04" PRId64 "-%02u-%02u %02d:%02d:%02d", y, m, d, static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  if (t.nsec != 0) {
    // Padding to nine digits before trimming keeps the place value: 120000000 prints as ".12" and
    // 5 as ".000000005". Since nsec is not zero here, a non-zero digit is found.
    std::string frac = common::Fmt("%09d", t.nsec);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  const int32_t off = offset < 0 ? -offset : offset;
  out += common::Fmt(" %c%02d%02d ", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  out += zoneName(t, offset);
  return out;
}

common::Time AddNanos(const common::Time& t, int64_t ns) { return addNanos128(t, ns); }

int64_t SubNanos(const common::Time& b, const common::Time& a) {
  const __int128 d = toNanos128(b) - toNanos128(a);
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d > kMax ? kMax : d < kMin ? kMin : d);
}

common::Time calcRoundStartTime(uint64_t round, const common::Time& startTime) {
  // In 128 bits: the rounds a clock can reach keep this far inside int64, but the product
  // must not be undefined for any round.
  const __int128 r = round;
  // r² − r is a product of two neighbouring integers and so even, which makes the halving exact.
  // Round 3 starts at 3·10 + 3·(6/2) = 39 s.
  const __int128 offset = r * RoundDuration0 + RoundDurationDelta * ((r * r - r) / 2);
  return addNanos128(startTime, offset);
}

uint64_t calcRoundOfElapsed(double elapsed) {
  // Round r starts D0·r + D·(r² − r)/2 after the start: solve D·r² + (2·D0 − D)·r − 2·elapsed
  // = 0 for r.
  const double R = static_cast<double>(RoundDurationDelta);
  const double S = static_cast<double>(2 * RoundDuration0 - RoundDurationDelta);
  const double T = -2.0 * elapsed;
  // Takes the larger root; the other is negative for any elapsed time from 0 up. For 30 s, in
  // seconds: R = 3, S = 17, T = -60, so (-17 + √1009) / 6 = 2.46 and the round is 2.
  const double n = std::floor((-S + std::sqrt(S * S - 4 * R * T)) / (2 * R));
  // This test must come first: comparisons with NaN are false, so NaN would pass both checks below
  // and reach the integer cast, which is undefined for it.
  if (std::isnan(n)) throw common::Panic("Could not calc round, should not happen");
  if (n > 2147483647.0) {
    // Shortest round-trip digits in exponent form, as the value prints elsewhere.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), n, std::chars_format::scientific);
    throw common::Panic("Could not calc round, round overflow: " + std::string(buf, res.ptr));
  }
  if (n < 0) return 0;
  return static_cast<uint64_t>(n);
}

uint64_t calcRoundAt(const common::Time& startTime, const common::Time& now) {
  // Besides giving round 0, this keeps early clocks away from the root, which is not a number from
  // about 12.04 s before the start and would panic.
  if (now < startTime) return 0;
  return calcRoundOfElapsed(static_cast<double>(SubNanos(now, startTime)));
}

uint64_t calcRound(const common::Time& startTime) {
  return calcRoundAt(startTime, common::Time::Now());
}

RoundInfo calcRoundInfoAt(const common::Time& startTime, const common::Time& now) {
  RoundInfo info;
  info.round = calcRoundAt(startTime, now);
  info.roundStartTime = calcRoundStartTime(info.round, startTime);
  // calcRoundAt returns at most 2^31 − 1, so the product stays near 6.4e18 and fits int64.
  info.roundDuration = RoundDuration0 + static_cast<int64_t>(info.round) * RoundDurationDelta;
  info.roundElapsed = SubNanos(now, info.roundStartTime);
  info.elapsedRatio =
      static_cast<double>(info.roundElapsed) / static_cast<double>(info.roundDuration);
  return info;
}

RoundInfo calcRoundInfo(const common::Time& startTime) {
  // One clock reading serves the round and the elapsed time alike; two readings could fall on
  // either side of a round boundary.
  return calcRoundInfoAt(startTime, common::Time::Now());
}

std::string RoundState::StringIndented(std::string_view indent) const {
  const std::string ind(indent);
  const std::string sub = ind + "    ";
  auto voteSet = [&](const std::shared_ptr<VoteSet>& vs) {
    return vs ? vs->StringIndented(sub) : std::string("nil-VoteSet");
  };
  // The first line carries no indent because a caller prints it after its own label; later lines,
  // the closing brace included, start with ind.
  std::string s = "RoundState{\n";
  s += ind + "  H:" + std::to_string(Height) + " R:" + std::to_string(Round) +
       " S:" + RoundStepString(Step) + "\n";
  s += ind + "  StartTime:     " + TimeString(StartTime) + "\n";
  s += ind + "  CommitTime:    " + TimeString(CommitTime) + "\n";
  s += ind +
       "  Validators:    " + (Validators ? Validators->StringIndented(sub) : std::string("<nil>")) +
       "\n";
  s += ind + "  Proposal:      " + (Proposal ? Proposal->String() : std::string("<nil>")) + "\n";
  // The raw pointers may be null; the helpers then print their "nil-" text, so a block and its
  // parts are reported independently.
  s += ind + "  ProposalBlock: " + ::types::PartSetStringShort(ProposalBlockParts.get()) + " " +
       ::types::StringShort(ProposalBlock.get()) + "\n";
  s += ind + "  ProposalPOL:   " + ::types::PartSetStringShort(ProposalPOLParts.get()) + " " +
       POLStringShort(ProposalPOL.get()) + "\n";
  s += ind + "  LockedBlock:   " + ::types::PartSetStringShort(LockedBlockParts.get()) + " " +
       ::types::StringShort(LockedBlock.get()) + "\n";
  s += ind + "  LockedPOL:     " + POLStringShort(LockedPOL.get()) + "\n";
  s += ind + "  Prevotes:      " + voteSet(Prevotes) + "\n";
  s += ind + "  Precommits:    " + voteSet(Precommits) + "\n";
  s += ind + "  Commits:       " + voteSet(Commits) + "\n";
  // Last height's commits are cut to the short form, unlike the three sets above, which are
  // printed in full.
  s += ind + "  LastCommits:   " + VoteSetStringShort(LastCommits.get()) + "\n";
  s += ind + "}";
  return s;
}

std::string RoundState::StringShort() const {
  return "RoundState{H:" + std::to_string(Height) + " R:" + std::to_string(Round) +
         " S:" + RoundStepString(Step) + " ST:" + TimeString(StartTime) + "}";
}

}  // namespace consensus
