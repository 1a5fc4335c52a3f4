/*
 * Checks a proof of lock against a validator set and encodes it for sending in parts. Verify
 * rebuilds the vote that a validator must have signed from the proof's own fields, checks the
 * signature against the key at the same index, and sums the power behind it. The sum is compared
 * with the two-thirds threshold once the whole list has passed. The string helpers supply the text
 * for the errors.
 */
#include "engine/consensus/pol.h"

#include <set>

#include "engine/account/signable.h"
#include "engine/binary/codec.h"
#include "engine/consensus/vote_set.h"
#include "engine/state/inputs_outputs.h"
#include "engine/state/voting_power.h"
#include "engine/types/vote.h"

namespace consensus {

namespace {

std::string u(uint64_t v) { return std::to_string(v); }

}  // namespace

common::Error POL::Verify(const state::ValidatorSet& valSet) const {
  // Position i in Votes stands for validator i, so equal sizes keep GetByIndex in range in the
  // loop below.
  if (valSet.Size() != Votes.size()) {
    return common::Error("Invalid POL votes count: Expected " + u(valSet.Size()) + ", got " +
                         u(Votes.size()));
  }
  const std::string chainID = ConfiguredChainID();
  ::types::Vote prevote;
  prevote.Height = Height;
  prevote.Round = Round;
  prevote.Type = ::types::VoteTypePrevote;
  prevote.BlockHash = BlockHash;
  prevote.BlockParts = BlockParts;
  // Prevotes of the proof's round share one signed text, so it is built once. A commit's text
  // depends on its round and is built per vote.
  const common::Bytes prevoteDoc = account::SignBytes(chainID, prevote);

  state::VotingPower talliedVotingPower = 0;
  std::set<common::Bytes, state::BytesLess> seen;
  for (size_t i = 0; i < Votes.size(); ++i) {
    const POLVoteSignature& vote = Votes[i];
    if (vote.Signature.IsZero()) continue;
    auto [address, val] = valSet.GetByIndex(i);
    // With a proof for round 3, a vote of round 3 is checked as a prevote, one of round 1 as a
    // commit, and one of round 4 ends here.
    if (vote.Round > Round) {
      return common::Error("Invalid commit round " + u(vote.Round) + " for POL " + StringShort());
    }
    // Keeps one address from adding its power twice.
    if (!seen.insert(address).second) {
      return common::Error("Duplicate validator for vote " + vote.Signature.String() + " for POL " +
                           StringShort());
    }
    bool ok;
    if (vote.Round == Round) {
      ok = val->PubKey.VerifyBytes(prevoteDoc, &vote.Signature);
    } else {
      ::types::Vote commit = prevote;
      commit.Round = vote.Round;
      commit.Type = ::types::VoteTypeCommit;
      ok = val->PubKey.VerifyBytes(account::SignBytes(chainID, commit), &vote.Signature);
    }
    if (!ok) {
      return common::Error("Invalid signature for vote " + vote.Signature.String() + " for POL " +
                           StringShort());
    }
    talliedVotingPower += val->VotingPower;
  }
  const state::VotingPower total = valSet.TotalVotingPower();
  if (!state::HasTwoThirdsMajority(talliedVotingPower, total)) {
    return common::Error("Invalid POL, insufficient voting power " +
                         state::VotingPowerString(talliedVotingPower) + ", needed " +
                         state::VotingPowerString(state::TwoThirdsNeeded(total)));
  }
  return common::Error();
}

std::shared_ptr<::types::PartSet> POL::MakePartSet() const {
  return ::types::NewPartSetFromData(binary::BinaryBytes(*this));
}

std::string POL::StringShort() const {
  return "POL{H:" + u(Height) + " R:" + u(Round) + " BH:" + common::Fingerprint(BlockHash) + "}";
}

std::string POLStringShort(const POL* pol) {
  return pol ? pol->StringShort() : std::string("nil-POL");
}

}  // namespace consensus
