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

std::shared_ptr<PrivValidator> GenPrivValidator() {
  common::Bytes seed = common::CRandBytes(account::kSeedSize);
  common::Bytes pub = account::PubKeyBytesFromSeed(seed.data());
  auto pv = std::make_shared<PrivValidator>();
  pv->PrivKey.bytes = seed;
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
  if (err) {
    common::Exit(common::Fmt("Error reading PrivValidator from %s: %s", path.c_str(),
                             err.Message().c_str()));
  }
  pv->filePath_ = path;
  return pv;
}

void PrivValidator::SetFile(const std::string& path) {
  std::scoped_lock lock(mu_);
  filePath_ = path;
}

void PrivValidator::Save() {
  std::scoped_lock lock(mu_);
  save();
}

void PrivValidator::save() {
  if (filePath_.empty()) throw common::Panic("Cannot save PrivValidator: filePath not set");
  common::Bytes json = binary::JSONBytes(*this);
  common::Error err = common::WriteFileAtomic(filePath_, json);
  if (err) throw common::Panic(err.Message());
}

account::SignatureEd25519 PrivValidator::signAt(uint64_t height, uint64_t round, uint8_t step,
                                                common::Bytes signBytes) {
  account::SignatureEd25519 sig = PrivKey.SignEd25519(signBytes);
  LastHeight = height;
  LastRound = round;
  LastStep = step;
  LastSignBytes = std::move(signBytes);
  LastSignature = std::make_shared<account::SignatureEd25519>(sig);
  save();
  return sig;
}

common::Error PrivValidator::SignVote(std::string_view chainID, types::Vote& vote) {
  std::scoped_lock lock(mu_);
  const uint8_t step = voteToStep(vote);
  bool samePosition = false;
  if (LastHeight > vote.Height) return ErrHeightRegression;
  if (LastHeight == vote.Height) {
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

void PrivValidator::SignVoteUnsafe(std::string_view chainID, types::Vote& vote) const {
  vote.Signature = PrivKey.SignEd25519(account::SignBytes(chainID, vote));
}

common::Error PrivValidator::SignProposal(std::string_view chainID,
                                          consensus::types::Proposal& proposal) {
  std::scoped_lock lock(mu_);
  const bool fresh = LastHeight == 0 && LastRound == 0 && LastStep == stepNone;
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
  if (!(LastHeight < tx.Height)) {
    return common::Errorf("Attempt of duplicate signing of rebondTx: Height %llu",
                          static_cast<unsigned long long>(tx.Height));
  }
  tx.Signature = signAt(tx.Height, std::numeric_limits<uint64_t>::max(), stepRebond,
                        account::SignBytes(chainID, tx));
  return {};
}

std::string PrivValidator::String() const {
  std::scoped_lock lock(mu_);
  return common::Fmt("PrivValidator{%s LH:%llu, LR:%llu, LS:%u}", common::HexUpper(Address).c_str(),
                     static_cast<unsigned long long>(LastHeight),
                     static_cast<unsigned long long>(LastRound), static_cast<unsigned>(LastStep));
}

}  // namespace state
