// Sums of voting power and the more-than-two-thirds rule.
//
// Every power is a uint64, and a set of them can add up past 2^64: bonding moves coins into
// voting power, and the coins in a chain are bounded only by 2^64 - 1 per genesis sum. A
// wrapped total would let a small tally pass, so totals and tallies are kept in 128 bits
// here and compared in one place, used by the validator set's check of a commit and by
// block execution.
#pragma once

#include <cstdint>
#include <string>

namespace state {

// A sum of uint64 voting powers; cannot wrap for fewer than 2^64 summands.
using VotingPower = unsigned __int128;

// floor(2 * total / 3), the largest tally that does not pass.
constexpr VotingPower TwoThirdsFloor(VotingPower total) { return total * 2 / 3; }

// True when tally is more than two thirds of total: tally > floor(2 * total / 3).
constexpr bool HasTwoThirdsMajority(VotingPower tally, VotingPower total) {
  return tally > TwoThirdsFloor(total);
}

// The smallest passing tally for total.
constexpr VotingPower TwoThirdsNeeded(VotingPower total) { return TwoThirdsFloor(total) + 1; }

// Decimal digits of v.
inline std::string VotingPowerString(VotingPower v) {
  if (v == 0) return "0";
  char buf[40];
  int i = sizeof(buf);
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, sizeof(buf) - static_cast<size_t>(i));
}

}  // namespace state
