/*
 * Signs votes, proposals and rebond transactions for a validator and refuses requests that
 * conflict with what it signed last. The last position (height, round, step) is kept with its
 * signature in the record that is also written to the file. SignVote, SignProposal and
 * SignRebondTx compare the request with it under mu_ and, if it is allowed, call signAt, which
 * signs, saves the new record and only then returns the signature. A file path must be set before
 * these three can sign anything new.
 */
#include "engine/state/priv_validator.h"

#include <limits>

#include "engine/account/signable.h"
#include "engine/binary/codec.h"
#include "engine/binary/json.h"
#include "engine/common/os.h"

namespace state {

namespace {

const common::Error ErrHeightRegression("Height regression in SignVote");
const common::Error ErrHeightAfterCommit("SignVote on matching height after a commit");
const common::Error ErrRoundRegression("Round regression in SignVote");
const common::Error ErrStepRegression("Step regression in SignVote");
const common::Error ErrDifferentData("Refusing to sign different data at the last signed position");

}  // namespace

// SignVote compares the results as numbers, so the step constants must rise in the order in which
// votes may follow one another within a round.
uint8_t voteToStep(const types::Vote& vote) {
  switch (vote.Type) {
    case types::VoteTypePrevote:
      return stepPrevote;
    case types::VoteTypePrecommit:
      return stepPrecommit;
    case types::VoteTypeCommit:
      return stepCommit;
    default:
      throw common::Panic("Unknown vote type");
  }
}

// The new validator has no file path yet, so SetFile must be called before Save or the first
// recorded signature, or save throws.
std::shared_ptr<PrivValidator> GenPrivValidator() {
  common::Bytes seed = common::CRandBytes(account::kSeedSize);
  common::Bytes pub = account::PubKeyBytesFromSeed(seed.data());
  auto pv = std::make_shared<PrivValidator>();
  pv->PrivKey.bytes = seed;
  // The private key is the seed followed by the public key, which is why KeyProblem can derive the
  // public key again from its first bytes.
  pv->PrivKey.bytes.insert(pv->PrivKey.bytes.end(), pub.begin(), pub.end());
  pv->PubKey.bytes = std::move(pub);
  pv->Address = pv->PubKey.Address();
  return pv;
}

std::shared_ptr<PrivValidator> LoadPrivValidator(const std::string& path) {
  common::Bytes contents;
  if (common::Error err = common::ReadFile(path, contents)) throw common::Panic(err.Message());
  auto pv = std::make_shared<PrivValidator>();
  common::Error err;
  binary::ReadJSONInto(*pv, common::AsStringView(contents), err);
  // The keys are examined only when the JSON was read without error. A file that cannot be read
  // throws, while one with bad contents ends the process.
  std::string problem = err ? err.Message() : pv->KeyProblem();
  if (!problem.empty()) {
    common::Exit(
        common::Fmt("Error reading PrivValidator from %s: %s", path.c_str(), problem.c_str()));
  }
  pv->filePath_ = path;
  return pv;
}

std::string PrivValidatorFile::KeyProblem() const {
  // Signing uses only the seed, so a damaged file would sign as some other key (an empty
  // one as the all-zero seed) and report success with signatures no peer accepts.
  const size_t privSize = PrivKey.bytes.size();
  // Must come first: PubKeyBytesFromSeed gets a bare pointer and cannot tell that the seed is too
  // short.
  if (privSize != account::kPrivKeySize) {
    return common::Fmt("priv_key is %zu bytes, not %zu", privSize, account::kPrivKeySize);
  }
  if (PubKey.bytes != account::PubKeyBytesFromSeed(PrivKey.bytes.data())) {
    return "pub_key is not the public key of priv_key";
  }
  if (Address != PubKey.Address()) return "address is not the address of pub_key";
  // A validator that has not signed yet has no last signature. One that is present must be whole,
  // since SignVote may hand it out again.
  if (LastSignature && LastSignature->bytes.size() != account::kSignatureSize) {
    return common::Fmt("last_signature is %zu bytes, not %zu", LastSignature->bytes.size(),
                       account::kSignatureSize);
  }
  return "";
}

void PrivValidator::SetFile(const std::string& path) {
  std::scoped_lock lock(mu_);
  filePath_ = path;
}

void PrivValidator::Save() {
  std::scoped_lock lock(mu_);
  save(*this);
}

// Expects mu_ to be held already, by Save or by the signing method above signAt. The record is a
// parameter so that signAt can write the next one before adopting it.
void PrivValidator::save(const PrivValidatorFile& rec) const {
  if (filePath_.empty()) throw common::Panic("Cannot save PrivValidator: filePath not set");
  common::Bytes json = binary::JSONBytes(rec);
  common::Error err = common::WriteFileAtomic(filePath_, json);
  if (err) throw common::Panic(err.Message());
}

account::SignatureEd25519 PrivValidator::signAt(uint64_t height, uint64_t round, uint8_t step,
                                                common::Bytes signBytes) {
  // Memory follows the file: a signature recorded only in memory would be handed out again
  // on a retry although the file, and so the node after a restart, never knew of it.
  PrivValidatorFile next = *this;
  next.LastHeight = height;
  next.LastRound = round;
  next.LastStep = step;
  next.LastSignature = std::make_shared<account::SignatureEd25519>(PrivKey.SignEd25519(signBytes));
  next.LastSignBytes = std::move(signBytes);
  // Throws when the write fails, so neither this object nor the caller's message has changed by
  // then.
  save(next);
  // The cast limits the assignment to the saved record and leaves the mutex and the file path
  // alone.
  static_cast<PrivValidatorFile&>(*this) = std::move(next);
  return *LastSignature;
}

common::Error PrivValidator::SignVote(std::string_view chainID, types::Vote& vote) {
  std::scoped_lock lock(mu_);
  const uint8_t step = voteToStep(vote);
  bool samePosition = false;
  if (LastHeight > vote.Height) return ErrHeightRegression;
  // Round and step matter only at an equal height. After height 5, round 2, a vote at height 5 is
  // refused for round 1 and signed for round 3 unless a commit was signed, and height 6 is open at
  // any round.
  if (LastHeight == vote.Height) {
    // A commit closes its height, so even a repeat of that same commit vote gets this error and
    // not the stored signature.
    if (LastStep == stepCommit) return ErrHeightAfterCommit;
    if (LastRound > vote.Round) return ErrRoundRegression;
    if (LastRound == vote.Round) {
      if (LastStep > step) return ErrStepRegression;
      samePosition = LastStep == step;
    }
  }
  common::Bytes signBytes = account::SignBytes(chainID, vote);
  if (samePosition) {
    // Only a repeat of the very vote signed last is answered, with the same signature.
    if (LastSignBytes.empty() || !LastSignature || LastSignBytes != signBytes) {
      return ErrDifferentData;
    }
    vote.Signature = *LastSignature;
    return {};
  }
  vote.Signature = signAt(vote.Height, vote.Round, step, std::move(signBytes));
  return {};
}

// Neither checks nor records the position and takes no lock, so a later SignVote knows nothing of
// a signature made here.
void PrivValidator::SignVoteUnsafe(std::string_view chainID, types::Vote& vote) const {
  vote.Signature = PrivKey.SignEd25519(account::SignBytes(chainID, vote));
}

common::Error PrivValidator::SignProposal(std::string_view chainID,
                                          consensus::types::Proposal& proposal) {
  std::scoped_lock lock(mu_);
  // Before the first signature height and round are both 0, so a proposal for height 0, round 0
  // would fail both comparisons without this exception.
  const bool fresh = LastHeight == 0 && LastRound == 0 && LastStep == stepNone;
  // Unlike SignVote this gives no answer to a repeat: the same proposal is refused a second time,
  // and so is one for a round in which a vote has been signed.
  if (!(LastHeight < proposal.Height ||
        (LastHeight == proposal.Height && LastRound < proposal.Round) || fresh)) {
    return common::Errorf("Attempt of duplicate signing of proposal: Height %llu, Round %llu",
                          static_cast<unsigned long long>(proposal.Height),
                          static_cast<unsigned long long>(proposal.Round));
  }
  proposal.Signature =
      signAt(proposal.Height, proposal.Round, stepPropose, account::SignBytes(chainID, proposal));
  return {};
}

common::Error PrivValidator::SignRebondTx(std::string_view chainID, types::RebondTx& tx) {
  std::scoped_lock lock(mu_);
  // Any signature already recorded at this height, whatever its round or step, rules out a rebond
  // there.
  if (!(LastHeight < tx.Height)) {
    return common::Errorf("Attempt of duplicate signing of rebondTx: Height %llu",
                          static_cast<unsigned long long>(tx.Height));
  }
  // Recording the largest round closes the height: a later vote there with a smaller round is a
  // round regression, and no proposal can have a higher one.
  tx.Signature = signAt(tx.Height, std::numeric_limits<uint64_t>::max(), stepRebond,
                        account::SignBytes(chainID, tx));
  return {};
}

std::string PrivValidator::String() const {
  // Keeps the three numbers from mixing two positions while another thread signs.
  std::scoped_lock lock(mu_);
  return common::Fmt("PrivValidator{%s LH:%llu, LR:%llu, LS:%u}", common::HexUpper(Address).c_str(),
                     static_cast<unsigned long long>(LastHeight),
                     static_cast<unsigned long long>(LastRound), static_cast<unsigned>(LastStep));
}

}  // namespace state
