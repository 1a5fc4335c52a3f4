#include "engine/state/genesis.h"

#include <limits>
#include <string>
#include <unordered_set>

#include "engine/binary/json.h"
#include "engine/common/os.h"
#include "engine/state/state.h"

namespace state {

namespace {

constexpr uint64_t kMaxAmount = std::numeric_limits<uint64_t>::max();
constexpr size_t kAddressSize = 20;  // RIPEMD-160

// Adds amount to sum; false when the sum would pass 2^64 - 1.
bool addAmount(uint64_t& sum, uint64_t amount) {
  if (amount > kMaxAmount - sum) return false;
  sum += amount;
  return true;
}

// A validator whose key is not 32 bytes can never sign; an account whose address is not 20
// bytes can never be named by a transaction.
std::string checkAddress(const char* what, const common::Bytes& address) {
  if (address.size() == kAddressSize) return "";
  return common::Fmt("The genesis file has %s address of %zu bytes; an address is %zu bytes", what,
                     address.size(), kAddressSize);
}

// The reason the document cannot start a chain, or "".
std::string checkGenesisDoc(const GenesisDoc& doc) {
  if (doc.Validators.empty()) return "The genesis file has no validators";
  for (const auto& acc : doc.Accounts) {
    if (std::string bad = checkAddress("an account", acc.Address); !bad.empty()) return bad;
  }
  for (const auto& val : doc.Validators) {
    if (val.PubKey.bytes.size() != account::kPubKeySize) {
      return common::Fmt(
          "The genesis file has a validator pub_key of %zu bytes; a public key is %zu bytes",
          val.PubKey.bytes.size(), account::kPubKeySize);
    }
    for (const auto& out : val.UnbondTo) {
      if (std::string bad = checkAddress("an unbond_to", out.Address); !bad.empty()) return bad;
    }
  }
  // Every coin that can ever exist starts here: the balances, and the bonds paid out to
  // unbond_to on release. Bounding both sums keeps every later balance from wrapping.
  uint64_t coins = 0;
  for (const auto& acc : doc.Accounts) {
    if (!addAmount(coins, acc.Amount)) {
      return "The genesis file's account and unbond_to amounts sum to more than "
             "18446744073709551615";
    }
  }
  uint64_t power = 0;
  std::unordered_set<std::string> addresses;
  for (const auto& val : doc.Validators) {
    if (!addAmount(power, val.Amount)) {
      return "The genesis file's validator amounts sum to more than 18446744073709551615";
    }
    for (const auto& out : val.UnbondTo) {
      if (!addAmount(coins, out.Amount)) {
        return "The genesis file's account and unbond_to amounts sum to more than "
               "18446744073709551615";
      }
    }
    // Two validators with one key would share an address, which the proposer choice cannot
    // order.
    common::Bytes address = val.PubKey.Address();
    if (!addresses.emplace(common::AsStringView(address)).second) {
      return "The genesis file has two validators with the address " + common::HexUpper(address);
    }
  }
  return "";
}

}  // namespace

common::Time DefaultGenesisTime() { return common::Time::FromUnixNano(0); }

std::shared_ptr<GenesisDoc> GenesisDocFromJSON(common::ByteSpan jsonBytes) {
  auto doc = std::make_shared<GenesisDoc>();
  common::Error err;
  binary::ReadJSONInto(*doc, common::AsStringView(jsonBytes), err);
  if (err) common::Panicf("Couldn't read GenesisDoc: %s", err.Message().c_str());
  return doc;
}

std::shared_ptr<State> MakeGenesisState(const db::DBPtr& db, GenesisDoc& doc) {
  if (std::string reason = checkGenesisDoc(doc); !reason.empty()) common::Exit(reason);
  if (doc.GenesisTime.IsZero()) doc.GenesisTime = DefaultGenesisTime();

  std::shared_ptr<State> s(new State(db));
  // Document order: the trees' shapes, and so the genesis hash, depend on it.
  for (const auto& entry : doc.Accounts) {
    account::Account acc;
    acc.Address = entry.Address;
    acc.Balance = entry.Amount;
    s->UpdateAccount(acc);
  }
  std::vector<std::shared_ptr<Validator>> vals;
  vals.reserve(doc.Validators.size());
  for (const auto& entry : doc.Validators) {
    common::Bytes address = entry.PubKey.Address();
    ValidatorInfo info;
    info.Address = address;
    info.PubKey = entry.PubKey;
    for (const auto& out : entry.UnbondTo) {
      info.UnbondTo.push_back(
          std::make_shared<types::TxOutput>(types::TxOutput{out.Address, out.Amount}));
    }
    info.FirstBondAmount = entry.Amount;
    s->SetValidatorInfo(info);

    auto v = std::make_shared<Validator>();
    v->Address = std::move(address);
    v->PubKey = entry.PubKey;
    v->VotingPower = entry.Amount;
    vals.push_back(std::move(v));
  }
  s->saveTrees();

  s->ChainID = doc.ChainID;
  s->LastBlockTime = doc.GenesisTime;
  s->BondedValidators = NewValidatorSet(vals);
  return s;
}

std::shared_ptr<State> MakeGenesisStateFromFile(const db::DBPtr& db, const std::string& path) {
  common::Bytes contents;
  if (common::Error err = common::ReadFile(path, contents)) {
    common::Panicf("Couldn't read GenesisDoc file: %s", err.Message().c_str());
  }
  return MakeGenesisState(db, *GenesisDocFromJSON(contents));
}

}  // namespace state
