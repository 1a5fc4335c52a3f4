/*
 * Exercises State over in-memory and on-disk databases: what a save writes and in which order,
 * what a reload gives back, what the hash covers, and which returned records are separate from the
 * stored ones. Most tests build the same small ledger through TestDoc and Genesis, change it, and
 * compare hashes, fields or stored bytes. The genesis builder saves the tree nodes but not the
 * state record, so a test that goes through LoadState calls Save first. RecordingDB and
 * RecordingBatch wrap a memory database to expose the order and the sync flag of the writes.
 */
#include "engine/state/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "engine/binary/primitives.h"
#include "engine/common/temp_dir.h"
#include "engine/db/level_db.h"
#include "engine/db/mem_db.h"
#include "engine/state/genesis.h"
#include "engine/state/init.h"

namespace state {
namespace {

using common::Bytes;

class StateTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all tests here share what Init sets up.
  static void SetUpTestSuite() { Init(); }
};

// A genesis document of three equal validators (seeds 1, 2, 3) and a few accounts.
GenesisDoc TestDoc() {
  GenesisDoc doc;
  doc.ChainID = "state-test";
  // The address repeats the byte i and the balance is 1000 * i, so the account of twenty 0x03
  // bytes holds 3000; later tests rely on both.
  for (uint8_t i = 1; i <= 4; ++i) doc.Accounts.push_back({Bytes(20, i), 1000u * i});
  for (uint8_t i = 1; i <= 3; ++i) {
    // Fixed seeds give the same keys, and so the same validator addresses, on every run.
    Bytes seed(32, i);
    GenesisValidator v;
    v.PubKey.bytes = account::PubKeyBytesFromSeed(seed.data());
    v.Amount = 10;
    // One output for the whole bond of 10; Accessors expects exactly this one entry and this
    // amount.
    v.UnbondTo.push_back({Bytes(20, 0xE0), 10});
    doc.Validators.push_back(v);
  }
  return doc;
}

// The document needs a name of its own because MakeGenesisState takes it by non-const reference.
// The state that comes back has its trees saved but no record under "stateKey".
std::shared_ptr<State> Genesis(const db::DBPtr& db) {
  GenesisDoc doc = TestDoc();
  return MakeGenesisState(db, doc);
}

// Sees every write a state makes, in order.
class RecordingDB final : public db::DB {
 public:
  // One logged write: the key and whether it was synchronous. Values are not kept, as the tests
  // read them back through the database.
  struct Write {
    Bytes key;
    bool sync;
  };
  std::shared_ptr<db::MemDB> inner = db::NewMemDB();
  std::vector<Write> writes;

  void Close() override {}
  // Deletions are passed on but not logged, so writes holds set operations only.
  void Delete(common::ByteSpan key) override { inner->Delete(key); }
  void DeleteSync(common::ByteSpan key) override { inner->DeleteSync(key); }
  std::optional<Bytes> Get(common::ByteSpan key) const override { return inner->Get(key); }
  void Print() const override { inner->Print(); }
  void Set(common::ByteSpan key, common::ByteSpan value) override {
    writes.push_back({Bytes(key.begin(), key.end()), false});
    inner->Set(key, value);
  }
  void SetSync(common::ByteSpan key, common::ByteSpan value) override {
    writes.push_back({Bytes(key.begin(), key.end()), true});
    inner->SetSync(key, value);
  }
  // Batched node writes are recorded when the batch is written, in the order added.
  std::unique_ptr<db::Batch> NewBatch() override;
};

// Collects keys beside a batch of the inner database and moves them to the log when that batch is
// written, each with the sync flag of that write. It refers to the RecordingDB without owning it,
// so it must not outlive it.
class RecordingBatch final : public db::Batch {
 public:
  // The inner batch comes from the wrapped memory database, not from the RecordingDB, so writing
  // it does not log the same keys a second time.
  explicit RecordingBatch(RecordingDB& db) : db_(db), inner_(db.inner->NewBatch()) {}
  void Set(common::ByteSpan key, common::ByteSpan value) override {
    keys_.emplace_back(key.begin(), key.end());
    inner_->Set(key, value);
  }
  void Delete(common::ByteSpan key) override { inner_->Delete(key); }
  void Write() override { flush(false); }
  void WriteSync() override { flush(true); }

 private:
  void flush(bool sync) {
    for (auto& k : keys_) db_.writes.push_back({std::move(k), sync});
    // The moved-from keys must go, or a second write of this batch would log them again as emptied
    // entries.
    keys_.clear();
    if (sync) {
      inner_->WriteSync();
    } else {
      inner_->Write();
    }
  }
  RecordingDB& db_;
  std::unique_ptr<db::Batch> inner_;
  std::vector<Bytes> keys_;
};

// Defined after RecordingBatch because make_unique needs the complete type, while that class in
// turn uses members of RecordingDB.
std::unique_ptr<db::Batch> RecordingDB::NewBatch() {
  return std::make_unique<RecordingBatch>(*this);
}

const Bytes kStateKey = common::ToBytes("stateKey");

TEST_F(StateTest, NothingStored) {
  auto db = db::NewMemDB();
  EXPECT_EQ(LoadState(db), nullptr);
  // A key that is present with no bytes differs from an absent key for Get, yet must also mean "no
  // state" and not a failed decode.
  db->Set(kStateKey, Bytes{});
  EXPECT_EQ(LoadState(db), nullptr);
}

TEST_F(StateTest, SaveReopenCopyKeepTheHash) {
  common::TempDir tmp("kelvodb-state");
  const std::string& dir = tmp.Path();
  common::Error err;
  auto ldb = db::NewLevelDB(dir + "/state.db", err);
  ASSERT_FALSE(err) << err.Message();

  auto s = Genesis(ldb);
  // The hash does not cover the last-block fields, so they get values unlike their defaults and
  // are compared one by one after the reload; a field lost from the record would otherwise go
  // unnoticed.
  s->LastBlockHeight = 7;
  s->LastBlockHash = Bytes(20, 0x77);
  s->LastBlockParts = types::PartSetHeader{3, Bytes(32, 0x33)};
  s->LastBlockTime = common::Time::FromUnixNano(1234567890123);
  s->LastBondedValidators = s->BondedValidators->Copy();
  s->UpdateNameRegEntry(std::make_shared<types::NameRegEntry>(
      types::NameRegEntry{"alice", Bytes(20, 1), "data", 99}));
  s->Save();
  const Bytes hash = s->Hash();
  // LevelDB lets a directory be open only once at a time, so it is closed before the second open.
  // After this only the validator sets of s are used.
  ldb->Close();

  auto reopened = db::NewLevelDB(dir + "/state.db", err);
  ASSERT_FALSE(err) << err.Message();
  auto back = LoadState(reopened);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Hash(), hash);
  EXPECT_EQ(back->ChainID, "state-test");
  EXPECT_EQ(back->LastBlockHeight, 7u);
  EXPECT_EQ(back->LastBlockHash, Bytes(20, 0x77));
  EXPECT_TRUE(back->LastBlockParts.Equals(types::PartSetHeader{3, Bytes(32, 0x33)}));
  EXPECT_EQ(back->LastBlockTime, common::Time::FromUnixNano(1234567890123));
  EXPECT_EQ(back->BondedValidators->Hash(), s->BondedValidators->Hash());
  EXPECT_EQ(back->LastBondedValidators->Hash(), s->LastBondedValidators->Hash());
  EXPECT_EQ(back->UnbondingValidators->Size(), 0u);
  EXPECT_EQ(back->GetAccount(Bytes(20, 3))->Balance, 3000u);
  EXPECT_EQ(back->GetNameRegEntry("alice")->Data, "data");
  auto info = back->GetValidatorInfo(back->BondedValidators->Validators[0]->Address);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->FirstBondAmount, 10u);

  auto copy = back->Copy();
  EXPECT_EQ(copy->Hash(), hash);
  // The account is copied out by value, changed and stored again, since changing the returned
  // record alone would not reach the tree.
  account::Account acc = *copy->GetAccount(Bytes(20, 1));
  acc.Balance = 1;
  copy->UpdateAccount(acc);
  copy->BondedValidators->IncrementAccum(1);
  copy->RemoveNameRegEntry("alice");
  EXPECT_NE(copy->Hash(), hash);
  EXPECT_EQ(back->Hash(), hash);
  EXPECT_EQ(back->GetAccount(Bytes(20, 1))->Balance, 1000u);
  EXPECT_NE(back->GetNameRegEntry("alice"), nullptr);

  // A copy saved into the shared database leaves the original's record and trees alone.
  copy->Save();
  EXPECT_EQ(back->Hash(), hash);
  // The database has one state record, so the copy's save replaced it: a new load yields the
  // copy's state, while back keeps its own in memory.
  EXPECT_EQ(LoadState(reopened)->Hash(), copy->Hash());
  reopened->Close();
}

TEST_F(StateTest, ProposerSurvivesReload) {
  auto db = db::NewMemDB();
  auto s = Genesis(db);
  // Mid-rotation the proposer is the validator the heap took last, which the Accum rule
  // alone does not name (after one step from equal Accum: the first validator, at -20).
  s->BondedValidators->IncrementAccum(1);
  // The step adds 10 to each Accum and takes the total of 30 from the validator chosen: 0, 0, 0
  // becomes -20, 10, 10. Going by Accum alone would therefore name the second validator, not the
  // first.
  const Bytes proposer = s->BondedValidators->Proposer()->Address;
  ASSERT_EQ(proposer, s->BondedValidators->Validators[0]->Address);
  s->Save();

  auto back = LoadState(db);
  EXPECT_EQ(back->BondedValidators->Proposer()->Address, proposer);
  // And the rotation carries on as it would have.
  s->BondedValidators->IncrementAccum(1);
  back->BondedValidators->IncrementAccum(1);
  EXPECT_EQ(back->BondedValidators->Proposer()->Address, s->BondedValidators->Proposer()->Address);
  // The hash takes in the bonded set with its Accum values, so this shows that both rotations
  // moved alike, beyond naming the same proposer.
  EXPECT_EQ(back->Hash(), s->Hash());

  // A record from before the proposer was kept (no twelfth field) still loads, and falls
  // back to the Accum rule: the second validator (Accum 10, the smaller address).
  s = LoadState(db);
  Bytes record = *db->Get(kStateKey);
  Bytes old(record.begin(), record.end() - 22);  // 01 14 and the 20-byte address
  // 0x14 is 20: the 22 bytes cut off are the size of the length, the length and the address. If
  // the layout changed, the test would stop here and not load a record cut in the wrong place.
  ASSERT_EQ(Bytes(record.end() - 22, record.end() - 20), (Bytes{0x01, 0x14}));
  db->Set(kStateKey, old);
  auto oldBack = LoadState(db);
  EXPECT_EQ(oldBack->Hash(), s->Hash());
  EXPECT_EQ(oldBack->BondedValidators->Proposer()->Address,
            oldBack->BondedValidators->Validators[1]->Address);

  // A proposer the set no longer holds is ignored the same way.
  Bytes stranger = old;
  // Appends a well-formed field: a one-byte length, the length 2, then two bytes. It decodes, but
  // no validator has a two-byte address, so the lookup in the set finds nothing.
  stranger.push_back(0x01);
  stranger.push_back(0x02);
  stranger.push_back(0xEE);
  stranger.push_back(0xEE);
  db->Set(kStateKey, stranger);
  EXPECT_EQ(LoadState(db)->BondedValidators->Proposer()->Address,
            oldBack->BondedValidators->Validators[1]->Address);

  // A state without a cached proposer stores the empty byte string.
  auto fresh = Genesis(db::NewMemDB());
  fresh->Save();
  EXPECT_EQ(fresh->DB->Get(kStateKey)->back(), 0x00);
}

TEST_F(StateTest, RecordLayout) {
  auto db = db::NewMemDB();
  // Built without genesis so that the sets and trees are empty and take one byte each, which keeps
  // the expected record short enough to spell out.
  State s(db);
  s.ChainID = "c";
  s.LastBlockHeight = 2;
  s.LastBlockHash = Bytes{0xAB};
  s.LastBlockParts = types::PartSetHeader{1, Bytes{0xCD}};
  s.LastBlockTime = common::Time::FromUnixNano(0x0102);
  s.Save();
  // Pins the stored format, which existing databases depend on. The height is a size byte and then
  // its significant bytes (2 is 01 02), while the time has a fixed eight bytes, high byte first.
  // The parts are the count 1 (01 01) followed by the hash (01 01 CD).
  Bytes want = {0x01, 0x01, 'c',                              // chain id
                0x01, 0x02,                                   // height
                0x01, 0x01, 0xAB,                             // hash
                0x01, 0x01, 0x01, 0x01, 0xCD,                 // parts
                0,    0,    0,    0,    0,    0, 0x01, 0x02,  // time
                0x00, 0x00, 0x00,                             // three empty sets
                0x00, 0x00, 0x00,                             // three empty roots
                0x00};                                        // no proposer
  EXPECT_EQ(*db->Get(kStateKey), want);
  auto back = LoadState(db);
  EXPECT_EQ(back->Hash(), s.Hash());
  EXPECT_EQ(back->GetAccounts()->Size(), 0u);
  EXPECT_EQ(back->GetNames()->Size(), 0u);

  // A record that does not decode aborts, after the fields were read.
  db->Set(kStateKey, Bytes(want.begin(), want.begin() + 10));
  // The ten bytes hold the chain id (3), the height (2), the hash (3) and the part count (2), so
  // the data ends just before the parts hash.
  EXPECT_THROW(LoadState(db), common::Panic);
}

TEST_F(StateTest, RecordIsSyncedAfterTheNodes) {
  auto rdb = std::make_shared<RecordingDB>();
  auto s = Genesis(rdb);
  // Marks where the genesis writes end, so that those of the Save below can be told apart.
  size_t genesisWrites = rdb->writes.size();
  EXPECT_GT(genesisWrites, 0u);
  for (const auto& w : rdb->writes) EXPECT_NE(w.key, kStateKey);  // the caller saves it

  account::Account acc = *s->GetAccount(Bytes(20, 2));
  acc.Balance += 5;
  s->UpdateAccount(acc);
  s->Save();
  // More than one new write is required: the record alone would make exactly one, and the changed
  // account must add at least one node.
  ASSERT_GT(rdb->writes.size(), genesisWrites + 1);  // new nodes, then the record
  EXPECT_EQ(rdb->writes.back().key, kStateKey);
  EXPECT_TRUE(rdb->writes.back().sync);
  // Stops before the last entry, which is the record itself; finding its key any earlier would
  // mean it was written before some node.
  for (size_t i = 0; i + 1 < rdb->writes.size(); ++i) {
    EXPECT_NE(rdb->writes[i].key, kStateKey);
  }
}

TEST_F(StateTest, HashCovers) {
  auto s = Genesis(db::NewMemDB());
  s->Save();
  const Bytes hash = s->Hash();
  // Not covered: the last-bonded set, the last-block fields, the chain id.
  s->LastBondedValidators = s->BondedValidators->Copy();
  s->LastBlockHeight = 9;
  s->LastBlockHash = Bytes(20, 9);
  s->LastBlockTime = common::Time::FromUnixNano(99);
  s->LastBlockParts = types::PartSetHeader{9, Bytes(32, 9)};
  s->ChainID = "other";
  // One comparison serves all the changes above, so a failure here does not tell which field
  // entered the hash.
  EXPECT_EQ(s->Hash(), hash);

  // Each case changes one covered part on a fresh copy, so no change can hide the effect of
  // another.
  struct Case {
    const char* name;
    std::function<void(State&)> change;
  } cases[] = {
      {"bonded accum", [](State& c) { c.BondedValidators->IncrementAccum(1); }},
      {"unbonding set",
       [](State& c) { c.UnbondingValidators->Add(*c.BondedValidators->Validators[0]); }},
      {"account",
       [](State& c) {
         // All fields but the address keep their defaults: the mere presence of an account must
         // change the hash.
         account::Account a;
         a.Address = Bytes(20, 0x55);
         c.UpdateAccount(a);
       }},
      {"validator info",
       [](State& c) {
         // The record returned is a copy, so the change counts only once SetValidatorInfo stores
         // it.
         auto info = c.GetValidatorInfo(c.BondedValidators->Validators[0]->Address);
         info->ReleasedHeight = 1;
         c.SetValidatorInfo(*info);
       }},
      {"name",
       [](State& c) {
         c.UpdateNameRegEntry(
             std::make_shared<types::NameRegEntry>(types::NameRegEntry{"n", Bytes(20, 1), "", 1}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = s->Copy();
    c.change(*copy);
    EXPECT_NE(copy->Hash(), hash);
    // Checked after every case, so it also shows that no change to a copy reaches the state it
    // came from.
    EXPECT_EQ(s->Hash(), hash);
  }
}

TEST_F(StateTest, Accessors) {
  auto s = Genesis(db::NewMemDB());
  // Only the absence of a Panic matters here, so the copy is dropped.
  s->Copy();  // the genesis builder saved the trees
  account::Account extra;
  extra.Address = Bytes(20, 0x43);
  s->UpdateAccount(extra);
  EXPECT_THROW(s->Copy(), common::Panic);  // an unsaved change
  s->Save();

  EXPECT_EQ(s->GetAccount(Bytes(20, 0x99)), nullptr);
  auto acc = s->GetAccount(Bytes(20, 1));
  ASSERT_NE(acc, nullptr);
  const Bytes hash = s->Hash();
  acc->Balance = 5;
  acc->Sequence = 3;
  EXPECT_EQ(s->Hash(), hash);  // a new record: the tree did not change
  EXPECT_EQ(s->GetAccount(Bytes(20, 1))->Balance, 1000u);

  // Passing *acc selects the overload that copies. Passing the pointer would store the record
  // itself, and acc could not be changed afterwards.
  EXPECT_TRUE(s->UpdateAccount(*acc));
  auto stored = s->GetAccount(Bytes(20, 1));
  // Comparing the encodings covers every encoded field at once; the pointer check after it shows
  // that the record returned is not the one passed in.
  EXPECT_EQ(binary::BinaryBytes(*stored), binary::BinaryBytes(*acc));
  EXPECT_NE(stored.get(), acc.get());
  account::Account fresh;
  fresh.Address = Bytes(20, 0x42);
  EXPECT_FALSE(s->UpdateAccount(fresh));
  EXPECT_TRUE(s->RemoveAccount(Bytes(20, 0x42)));
  EXPECT_FALSE(s->RemoveAccount(Bytes(20, 0x42)));

  const Bytes valAddr = s->BondedValidators->Validators[1]->Address;
  auto info = s->GetValidatorInfo(valAddr);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->UnbondTo.size(), 1u);
  // UnbondTo holds pointers, so copying only the vector would share its outputs with the tree. The
  // stored amount must stay 10 until SetValidatorInfo.
  info->UnbondTo[0]->Amount = 1;
  EXPECT_EQ(s->GetValidatorInfo(valAddr)->UnbondTo[0]->Amount, 10u);
  EXPECT_TRUE(s->SetValidatorInfo(*info));
  EXPECT_EQ(s->GetValidatorInfo(valAddr)->UnbondTo[0]->Amount, 1u);
  EXPECT_EQ(s->GetValidatorInfo(Bytes(20, 0)), nullptr);

  auto entry =
      std::make_shared<types::NameRegEntry>(types::NameRegEntry{"x", Bytes(20, 1), "v", 5});
  EXPECT_FALSE(s->UpdateNameRegEntry(entry));
  auto got = s->GetNameRegEntry("x");
  // Changes the returned entry only: the registry still answers "v" until the entry is handed to
  // UpdateNameRegEntry.
  got->Data = "changed";
  EXPECT_EQ(s->GetNameRegEntry("x")->Data, "v");
  EXPECT_TRUE(s->UpdateNameRegEntry(got));
  EXPECT_EQ(s->GetNameRegEntry("x")->Data, "changed");
  EXPECT_TRUE(s->RemoveNameRegEntry("x"));
  EXPECT_EQ(s->GetNameRegEntry("x"), nullptr);
  EXPECT_FALSE(s->RemoveNameRegEntry("x"));

  // GetAccounts copies the tree, which throws while there are unsaved changes.
  s->Save();
  std::vector<uint8_t> seen;
  s->GetAccounts()->Iterate([&](const binary::BasicValue& k, const auto&) {
    seen.push_back(std::get<Bytes>(k)[0]);
    // Returning false lets the iteration go on to the next key.
    return false;
  });
  // Keys come in ascending order. The account at 0x42 was removed above, so 0x43 follows 4
  // directly.
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3, 4, 0x43}));
}

TEST_F(StateTest, StorageTrees) {
  auto s = Genesis(db::NewMemDB());
  auto empty = s->LoadStorage(Bytes{});
  EXPECT_EQ(empty->Size(), 0u);
  empty->Set(binary::BasicValue(Bytes(32, 1)), binary::BasicValue(Bytes(32, 2)));
  // The root returned by Save is what finds this tree again; a contract's storage is not among the
  // three trees the state saves.
  Bytes root = empty->Save();
  auto back = s->LoadStorage(root);
  auto got = back->Get(binary::BasicValue(Bytes(32, 1)));
  ASSERT_TRUE(got.value.has_value());
  EXPECT_EQ(std::get<Bytes>(*got.value), Bytes(32, 2));
}

TEST_F(StateTest, NameRegCodecAndInvalidTxError) {
  common::BufferWriter w;
  int64_t n = 0;
  common::Error err;
  NameRegEncoder(
      std::make_shared<types::NameRegEntry>(types::NameRegEntry{"ab", Bytes{0x0F}, "d", 0x0102}), w,
      n, err);
  ASSERT_FALSE(err);
  // Each string is preceded by the size of its length and the length, so "ab" is 01 02 'a' 'b'.
  // Expires always takes eight bytes, high byte first.
  Bytes want = {0x01, 0x02, 'a', 'b', 0x01, 0x01, 0x0F, 0x01, 0x01,
                'd',  0,    0,   0,   0,    0,    0,    0x01, 0x02};
  EXPECT_EQ(w.bytes(), want);
  common::BytesReader r(want);
  auto back = NameRegDecoder(r, n, err);
  ASSERT_FALSE(err);
  EXPECT_EQ(back->Name, "ab");
  EXPECT_EQ(back->Expires, 0x0102u);
  // A null entry is a caller's mistake and throws, unlike read failures, which NameRegDecoder
  // reports through err.
  EXPECT_THROW(NameRegEncoder(nullptr, w, n, err), common::Panic);

  auto tx = std::make_shared<types::RebondTx>();
  tx->Address = Bytes{0xAA};
  tx->Height = 3;
  InvalidTxError e{tx, common::Error("Error invalid address")};
  EXPECT_EQ(e.Error(), "Invalid tx: [" + tx->String() + "] reason: [Error invalid address]");
}

}  // namespace
}  // namespace state
