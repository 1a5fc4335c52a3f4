/*
 * Keeps a chain's state as three merkle trees (accounts, validator infos, names) beside three
 * validator sets and the fields of the last block, and stores and reloads it. Save writes the tree
 * nodes, then one record under stateKey that holds the sets and the tree roots; LoadState reads
 * that record field by field in the same order and reopens the trees from their roots. GetAccount
 * prefers records read ahead of the block's execution over a tree walk, so each method here that
 * changes the accounts tree announces the change first. The Get methods for single records return
 * copies, while StoredAccount and StoredAccounts hand out what the tree holds.
 */
#include "engine/state/state.h"

#include <vector>

#include "engine/binary/primitives.h"
#include "engine/binary/reflect.h"
#include "engine/merkle/iavl_batch.h"
#include "engine/merkle/iavl_tree.h"
#include "engine/merkle/simple_tree.h"
#include "engine/state/account_reads.h"
#include "engine/state/sig_checks.h"

namespace state {

namespace {

// Copies the bytes, so the key stays valid after the memory behind the span is gone.
binary::BasicValue bytesKey(common::ByteSpan b) {
  return binary::BasicValue(common::Bytes(b.begin(), b.end()));
}

std::unique_ptr<AccountTree> newAccountTree(const db::DBPtr& db) {
  return merkle::NewIAVLTree(binary::BasicCodec, account::AccountCodec,
                             defaultAccountsCacheCapacity, db);
}
std::unique_ptr<ValidatorInfoTree> newValidatorInfoTree(const db::DBPtr& db) {
  return merkle::NewIAVLTree(binary::BasicCodec, ValidatorInfoCodec, 0, db);
}
std::unique_ptr<NameRegTree> newNameRegTree(const db::DBPtr& db) {
  return merkle::NewIAVLTree(binary::BasicCodec, NameRegCodec, 0, db);
}

}  // namespace

// A null entry throws instead of being reported through err, which carries only write errors.
void NameRegEncoder(const std::shared_ptr<types::NameRegEntry>& o, common::Writer& w, int64_t& n,
                    common::Error& err) {
  if (!o) throw common::Panic("NameRegEncoder expects a types.NameRegEntry");
  binary::WriteBinary(*o, w, n, err);
}

std::shared_ptr<types::NameRegEntry> NameRegDecoder(common::Reader& r, int64_t& n,
                                                    common::Error& err) {
  auto entry = std::make_shared<types::NameRegEntry>();
  binary::ReadBinaryInto(*entry, r, n, err);
  return entry;
}

const binary::Codec<std::shared_ptr<types::NameRegEntry>> NameRegCodec{NameRegEncoder,
                                                                       NameRegDecoder, nullptr};

std::string InvalidTxError::Error() const {
  return "Invalid tx: [" + (Tx ? Tx->String() : std::string("<nil>")) + "] reason: [" +
         Reason.String() + "]";
}

// The trees are built from the member DB because the parameter has been moved from by then. This
// needs DB to be declared before the trees, as members are initialized in declaration order.
State::State(db::DBPtr db)
    : DB(std::move(db)),
      BondedValidators(std::make_shared<ValidatorSet>()),
      LastBondedValidators(std::make_shared<ValidatorSet>()),
      UnbondingValidators(std::make_shared<ValidatorSet>()),
      accounts_(newAccountTree(DB)),
      validatorInfos_(newValidatorInfoTree(DB)),
      nameReg_(newNameRegTree(DB)) {}

std::shared_ptr<State> LoadState(const db::DBPtr& db) {
  std::optional<common::Bytes> buf = db->Get(db::AsBytes(stateKey));
  // Null means that no state was saved; a record that is there but cannot be decoded throws at the
  // end instead.
  if (!buf || buf->empty()) return nullptr;
  std::shared_ptr<State> s(new State());
  s->DB = db;
  common::BytesReader r(*buf);
  int64_t n = 0;
  common::Error err;
  // From here the reads must follow the order of the writes in Save, as the record carries no
  // field names. Errors gather in err, which is turned into a panic once, after the last field.
  s->ChainID = binary::ReadString(r, n, err);
  s->LastBlockHeight = binary::ReadUvarint(r, n, err);
  s->LastBlockHash = binary::ReadByteSlice(r, n, err);
  binary::ReadBinaryInto(s->LastBlockParts, r, n, err);
  s->LastBlockTime = binary::ReadTime(r, n, err);
  s->BondedValidators = std::make_shared<ValidatorSet>();
  s->LastBondedValidators = std::make_shared<ValidatorSet>();
  s->UnbondingValidators = std::make_shared<ValidatorSet>();
  binary::ReadBinaryInto(*s->BondedValidators, r, n, err);
  binary::ReadBinaryInto(*s->LastBondedValidators, r, n, err);
  binary::ReadBinaryInto(*s->UnbondingValidators, r, n, err);
  s->accounts_ = newAccountTree(db);
  // The record holds only the root hash of each tree; the nodes come from db.
  s->accounts_->Load(binary::ReadByteSlice(r, n, err));
  s->validatorInfos_ = newValidatorInfoTree(db);
  s->validatorInfos_->Load(binary::ReadByteSlice(r, n, err));
  s->nameReg_ = newNameRegTree(db);
  s->nameReg_->Load(binary::ReadByteSlice(r, n, err));
  // Records written before the proposer was kept end here.
  if (!err && r.Remaining() > 0) {
    common::Bytes proposer = binary::ReadByteSlice(r, n, err);
    // A proposer no longer in the set leaves the Accum rule to name one.
    if (!err && !proposer.empty()) s->BondedValidators->SetCachedProposer(proposer);
  }
  if (err) throw common::Panic(err.Message());
  return s;
}

void State::saveTrees() {
  accounts_->Save();
  validatorInfos_->Save();
  nameReg_->Save();
}

void State::Save() {
  // The nodes go first, so that the record written below never names a root whose nodes were not
  // handed to the database.
  saveTrees();
  common::BufferWriter w;
  int64_t n = 0;
  common::Error err;
  binary::WriteString(ChainID, w, n, err);
  binary::WriteUvarint(LastBlockHeight, w, n, err);
  binary::WriteByteSlice(LastBlockHash, w, n, err);
  binary::WriteBinary(LastBlockParts, w, n, err);
  binary::WriteTime(LastBlockTime, w, n, err);
  binary::WriteBinary(*BondedValidators, w, n, err);
  binary::WriteBinary(*LastBondedValidators, w, n, err);
  binary::WriteBinary(*UnbondingValidators, w, n, err);
  binary::WriteByteSlice(accounts_->Hash(), w, n, err);
  binary::WriteByteSlice(validatorInfos_->Hash(), w, n, err);
  binary::WriteByteSlice(nameReg_->Hash(), w, n, err);
  // The proposer the rotation chose is not derivable from the stored Accum values; without
  // it a restarted node would name another proposer than its peers.
  binary::WriteByteSlice(BondedValidators->CachedProposerAddress(), w, n, err);
  // Checked before the write: a failed encoding leaves the previous record under stateKey in
  // place.
  if (err) throw common::Panic(err.Message());
  // Synchronous: it also makes every earlier write of the tree nodes durable.
  DB->SetSync(db::AsBytes(stateKey), w.bytes());
}

// The sets and trees are copied, so changing the copy's validators or accounts leaves this state
// as it was. The database is shared, and both save under the same stateKey, so the later Save
// wins.
std::shared_ptr<State> State::Copy() const {
  std::shared_ptr<State> c(new State());
  c->DB = DB;
  c->ChainID = ChainID;
  c->LastBlockHeight = LastBlockHeight;
  c->LastBlockHash = LastBlockHash;
  c->LastBlockParts = LastBlockParts;
  c->LastBlockTime = LastBlockTime;
  c->BondedValidators = BondedValidators->Copy();
  c->LastBondedValidators = LastBondedValidators->Copy();
  c->UnbondingValidators = UnbondingValidators->Copy();
  c->accounts_ = accounts_->Copy();
  c->validatorInfos_ = validatorInfos_->Copy();
  c->nameReg_ = nameReg_->Copy();
  return c;
}

// The order of the list is part of the result. LastBondedValidators, ChainID and the last block's
// fields are not covered: two states that differ only in those hash the same.
common::Bytes State::Hash() const {
  const std::vector<common::Bytes> hashes = {BondedValidators->Hash(), UnbondingValidators->Hash(),
                                             accounts_->Hash(), validatorInfos_->Hash(),
                                             nameReg_->Hash()};
  return merkle::HashFromHashes(hashes);
}

// The caller's runAll decides on which threads the tasks run. The 4 is a depth: 2^4 = 16 subtrees.
// With another tree type this does nothing.
void State::PrehashAccounts(
    const std::function<void(std::vector<std::function<void()>>&)>& runAll) const {
  using Tree = merkle::IAVLTree<binary::BasicValue, std::shared_ptr<account::Account>>;
  // Sixteen subtrees: enough to keep eight threads busy when some have less to do.
  if (const auto* t = dynamic_cast<const Tree*>(accounts_.get())) t->HashInParallel(runAll, 4);
}

std::unique_ptr<StorageTree> State::LoadStorage(common::ByteSpan root) const {
  auto t =
      merkle::NewIAVLTree(binary::BasicCodec, binary::BasicCodec, defaultStorageCacheCapacity, DB);
  t->Load(root);
  return t;
}

// Returns the tree's own record, not a copy, or null when there is none. Callers must not modify
// it: the change would bypass Set and the announcements made before it.
std::shared_ptr<account::Account> State::StoredAccount(common::ByteSpan address) const {
  auto got = accounts_->Get(bytesKey(address));
  return got.value ? *got.value : nullptr;
}

namespace {
using AccountIAVL = merkle::IAVLTree<binary::BasicValue, std::shared_ptr<account::Account>>;

}  // namespace

void State::StoredAccounts(std::span<const common::ByteSpan> addresses,
                           std::vector<std::shared_ptr<account::Account>>& out) const {
  // Drops earlier contents and makes out[i] answer addresses[i]. An address without an account
  // stays null: with only the second of three absent, out is {record, null, record}.
  out.assign(addresses.size(), nullptr);
  const auto* t = dynamic_cast<const AccountIAVL*>(accounts_.get());
  if (t == nullptr) {
    for (size_t i = 0; i < addresses.size(); ++i) out[i] = StoredAccount(addresses[i]);
    return;
  }
  merkle::BatchGet(
      *t, addresses.size(), [&](size_t i) { return bytesKey(addresses[i]); },
      [&](size_t i, const std::shared_ptr<account::Account>& v) { out[i] = v; });
}

void State::PrefetchAccounts(std::span<const common::ByteSpan> addresses) const {
  const auto* t = dynamic_cast<const AccountIAVL*>(accounts_.get());
  // Measured at 10^4 accounts the walks ahead cost more than they save (the paths are in
  // cache), at 10^6 they save an eighth of the writes.
  constexpr uint64_t kCachedLeaves = uint64_t{1} << 16;
  // The limit is 65536 leaves: a tree of 10^4 accounts returns here, one of 10^6 goes on. Skipping
  // is harmless, as no result depends on the prefetch.
  if (t == nullptr || addresses.empty() || t->Size() < kCachedLeaves) return;
  merkle::PrefetchPaths(*t, addresses.size(), [&](size_t i) { return bytesKey(addresses[i]); });
}

std::shared_ptr<account::Account> State::GetAccount(common::ByteSpan address) {
  std::shared_ptr<account::Account> stored;
  // The optional tells whether the address was read ahead, the pointer inside whether the account
  // exists. A null pointer in a filled optional is thus a final answer, and the tree is not walked
  // again.
  if (auto ahead = detail::readAhead(*this, address)) {
    stored = std::move(*ahead);
  } else if (auto listed = detail::readListed(*this, address)) {
    stored = std::move(*listed);
  } else {
    stored = StoredAccount(address);
  }
  // The caller gets its own copy to change; the stored record is shared with the tree and with the
  // reads ahead.
  return stored ? stored->Copy() : nullptr;
}

bool State::UpdateAccount(const account::Account& acc) {
  // Must come before Set: it stops the handing out of records read ahead, which would otherwise
  // hide the new value from GetAccount.
  detail::accountsChanging(*this);
  detail::listedChanging(*this);
  return accounts_->Set(bytesKey(acc.Address), acc.Copy());
}

// Stores the given record itself, without the copy the other overload makes, so the caller must
// not change it afterwards.
bool State::UpdateAccount(std::shared_ptr<account::Account> acc) {
  if (!acc) throw common::Panic("UpdateAccount given an absent account");
  detail::accountsChanging(*this);
  detail::listedChanging(*this);
  // Built before the call below, because arguments are evaluated in no fixed order and acc could
  // be moved from before its address is read.
  binary::BasicValue key = bytesKey(acc->Address);
  return accounts_->Set(std::move(key), std::move(acc));
}

// Returns whether an account was there to remove. The reads ahead end even when there was none.
bool State::RemoveAccount(common::ByteSpan address) {
  detail::accountsChanging(*this);
  detail::listedChanging(*this);
  return accounts_->Remove(bytesKey(address)).has_value();
}

std::unique_ptr<AccountTree> State::GetAccounts() const { return accounts_->Copy(); }

std::shared_ptr<ValidatorInfo> State::GetValidatorInfo(common::ByteSpan address) const {
  auto got = validatorInfos_->Get(bytesKey(address));
  // Covers both a missing key and a key stored with a null record.
  if (!got.value || !*got.value) return nullptr;
  return (*got.value)->Copy();
}

// Needs no announcement, unlike the account changes: the reads ahead cover the accounts tree only.
bool State::SetValidatorInfo(const ValidatorInfo& info) {
  return validatorInfos_->Set(bytesKey(info.Address), info.Copy());
}

std::shared_ptr<types::NameRegEntry> State::GetNameRegEntry(const std::string& name) const {
  auto got = nameReg_->Get(binary::BasicValue(name));
  if (!got.value || !*got.value) return nullptr;
  return (*got.value)->Copy();
}

// Takes over the entry without copying it, so the caller must leave it unchanged from here on. The
// name is copied out first, since entry is moved in the same call that needs the key.
bool State::UpdateNameRegEntry(std::shared_ptr<types::NameRegEntry> entry) {
  if (!entry) throw common::Panic("UpdateNameRegEntry given an absent entry");
  std::string name = entry->Name;
  return nameReg_->Set(binary::BasicValue(std::move(name)), std::move(entry));
}

bool State::RemoveNameRegEntry(const std::string& name) {
  return nameReg_->Remove(binary::BasicValue(name)).has_value();
}

std::unique_ptr<NameRegTree> State::GetNames() const { return nameReg_->Copy(); }

}  // namespace state
