/*
 * Checks the per-call ledger cache against a real block cache and state: accounts are read or made
 * in a TxCache, changed in place, and looked up in the block cache before or after Sync. The
 * fixture gives each of its tests a new state with two funded accounts, and a test that needs a
 * contract first puts one straight into the block cache. The log tests build their own state and
 * check how much of a call's log output is kept.
 */
#include "engine/state/tx_cache.h"

#include <gtest/gtest.h>

#include "engine/state/exec_test_util.h"
#include "engine/vm/sha3/sha3.h"

namespace state {
namespace {

using common::Bytes;
using common::Word256;
using testing::Addr;

Word256 W(uint64_t n) { return common::Uint64ToWord256(n); }
// Right-aligns the 20 address bytes in a word, so bytes 0 to 11 are zero, the form TxCache keys
// its accounts by.
Word256 AddrWord(const Bytes& address) { return common::LeftPadWord256(address); }

class TxCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testing::Genesis({{1, 1000}, {2, 1000}}, {{10, 10}});
    bc = std::make_unique<BlockCache>(*st);
  }
  // Declared before bc so that it is destroyed after it: bc is built over this state and writes
  // into it on Sync.
  std::shared_ptr<State> st;
  std::unique_ptr<BlockCache> bc;
};

TEST_F(TxCacheTest, ContractAddresses) {
  // Keccak-256 of caller (20 bytes), 12 zero bytes and the big-endian nonce.
  const Bytes caller = Addr(1);
  Bytes buf(40, 0);
  std::copy(caller.begin(), caller.end(), buf.begin());
  // Nonce 1 as eight big-endian bytes fills buf[32] to buf[39] with only the last one set; buf[20]
  // to buf[31] stay zero as the padding.
  buf[39] = 1;
  Bytes digest = vm::sha3::Sha3(buf);
  EXPECT_EQ(NewContractAddress(Addr(1), 1), Bytes(digest.begin(), digest.begin() + 20));
  EXPECT_EQ(NewContractAddress(Addr(1), 0).size(), 20u);
  EXPECT_NE(NewContractAddress(Addr(1), 0), NewContractAddress(Addr(1), 1));
  EXPECT_NE(NewContractAddress(Addr(1), 0), NewContractAddress(Addr(2), 0));
}

TEST_F(TxCacheTest, ConversionsRoundTrip) {
  account::Account acc;
  acc.Address = Addr(1);
  acc.PubKey = testing::Key(1)->PubKey;
  acc.Sequence = 4;
  acc.Balance = 9;
  acc.Code = {0x60, 0x00};
  acc.StorageRoot = Bytes(32, 0xAB);
  auto v = toVMAccount(acc);
  EXPECT_EQ(v->Address, AddrWord(Addr(1)));
  EXPECT_EQ(v->Nonce, 4u);
  EXPECT_EQ(v->StorageRoot, Word256::FromSpanLeft(Bytes(32, 0xAB)));
  auto back = toStateAccount(*v);
  EXPECT_EQ(back->Address, acc.Address);
  EXPECT_EQ(back->PubKey, acc.PubKey);
  EXPECT_EQ(back->Sequence, 4u);
  EXPECT_EQ(back->Balance, 9u);
  EXPECT_EQ(back->Code, acc.Code);
  EXPECT_EQ(back->StorageRoot, acc.StorageRoot);

  vm::Account bare;
  bare.Address = AddrWord(Addr(2));
  auto plain = toStateAccount(bare);
  EXPECT_TRUE(plain->StorageRoot.empty()) << "the zero word is no root";
  EXPECT_FALSE(plain->PubKey);
}

TEST_F(TxCacheTest, OneObjectPerAddressAndEveryOneWrittenBack) {
  TxCache tc(*bc);
  auto a = tc.GetAccount(AddrWord(Addr(1)));
  ASSERT_NE(a, nullptr);
  Word256 dirty = AddrWord(Addr(1));
  dirty[0] = 0xFF;  // high bytes are not part of the address
  EXPECT_EQ(tc.GetAccount(dirty), a);
  EXPECT_EQ(tc.GetAccount(AddrWord(Addr(1))), a);
  EXPECT_EQ(tc.GetAccount(AddrWord(Addr(7))), nullptr);
  // Moved in place, as a nested call moves value, and never handed back.
  a->Balance -= 30;
  auto b = tc.GetAccount(AddrWord(Addr(2)));
  b->Balance += 30;
  tc.Sync();
  // a and b are the recorded objects themselves, so 1000 - 30 and 1000 + 30 reach the block cache
  // without an UpdateAccount call.
  EXPECT_EQ(bc->GetAccount(Addr(1))->Balance, 970u);
  EXPECT_EQ(bc->GetAccount(Addr(2))->Balance, 1030u);
}

TEST_F(TxCacheTest, CreationAdvancesTheCreatorAndRefusesTakenAddresses) {
  TxCache tc(*bc);
  auto creator = tc.GetAccount(AddrWord(Addr(1)));
  // From 5, the three creations below use nonces 5, 6 and 7; the middle one is refused but still
  // advances the nonce, which ends at 8.
  creator->Nonce = 5;
  auto created = tc.CreateAccount(*creator);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->Address, AddrWord(NewContractAddress(Addr(1), 5)));
  EXPECT_EQ(creator->Nonce, 6u);
  EXPECT_EQ(created->Balance, 0u);
  EXPECT_EQ(tc.GetAccount(created->Address), created);

  // An account already at the next address (coins sent there ahead of time).
  bc->UpdateAccount(toStateAccount([&] {
    vm::Account v;
    v.Address = AddrWord(NewContractAddress(Addr(1), 6));
    v.Balance = 77;
    return v;
  }()));
  std::shared_ptr<vm::Account> again;
  // The block cache got this account after tc was built, so the refusal shows that creation looks
  // there at the time of the call.
  common::Error err = tc.CreateAccountChecked(*creator, again);
  EXPECT_EQ(err.Message(), "Could not create account, address already exists: " +
                               common::HexUpper(AddrWord(NewContractAddress(Addr(1), 6)).b));
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(creator->Nonce, 7u) << "the nonce is consumed all the same";
  EXPECT_EQ(tc.CreateAccount(*creator)->Address, AddrWord(NewContractAddress(Addr(1), 7)));

  tc.Sync();
  EXPECT_EQ(bc->GetAccount(Addr(1))->Sequence, 8u);
  // The refused creation recorded nothing, so Sync has no empty account to write over the 77
  // coins.
  EXPECT_EQ(bc->GetAccount(NewContractAddress(Addr(1), 6))->Balance, 77u);
  EXPECT_NE(bc->GetAccount(NewContractAddress(Addr(1), 5)), nullptr);
}

TEST_F(TxCacheTest, StorageFallsThroughAndNewAccountsStartEmpty) {
  const Bytes contract(20, 0xC1);
  {
    auto acc = std::make_shared<account::Account>();
    acc->Address = contract;
    bc->UpdateAccount(acc);
    bc->SetStorage(AddrWord(contract), W(1), W(11));
  }
  TxCache tc(*bc);
  ASSERT_NE(tc.GetAccount(AddrWord(contract)), nullptr);
  tc.SetStorage(AddrWord(contract), W(2), W(22));
  EXPECT_EQ(tc.GetStorage(AddrWord(contract), W(2)), W(22));
  EXPECT_EQ(tc.GetStorage(AddrWord(contract), W(1)), W(11)) << "from the block cache";
  EXPECT_EQ(bc->GetStorage(AddrWord(contract), W(2)), Word256()) << "not before Sync";
  tc.Sync();
  EXPECT_EQ(bc->GetStorage(AddrWord(contract), W(2)), W(22));
}

TEST_F(TxCacheTest, WordsOfARemovedAccountDieWithIt) {
  const Bytes contract(20, 0xC1);
  {
    auto acc = std::make_shared<account::Account>();
    acc->Address = contract;
    bc->UpdateAccount(acc);
  }
  TxCache tc(*bc);
  auto c = tc.GetAccount(AddrWord(contract));
  tc.SetStorage(AddrWord(contract), W(1), W(11));
  tc.RemoveAccount(*c);
  EXPECT_EQ(tc.GetAccount(AddrWord(contract)), nullptr);
  // c keeps the object alive after its removal; the removal the cache holds for the address makes
  // these two calls throw.
  EXPECT_THROW(tc.RemoveAccount(*c), common::Panic);
  EXPECT_THROW(tc.SetStorage(AddrWord(contract), W(2), W(2)), common::Panic);
  tc.Sync();
  EXPECT_EQ(bc->GetAccount(contract), nullptr);
}

TEST_F(TxCacheTest, AnAccountMadeAgainAfterItsRemovalStartsEmpty) {
  const Bytes contract(20, 0xC1);
  {
    auto acc = std::make_shared<account::Account>();
    acc->Address = contract;
    acc->Balance = 40;
    acc->Code = {0x00};
    bc->UpdateAccount(acc);
    bc->SetStorage(AddrWord(contract), W(1), W(11));
  }
  TxCache tc(*bc);
  auto c = tc.GetAccount(AddrWord(contract));
  tc.SetStorage(AddrWord(contract), W(2), W(22));
  tc.RemoveAccount(*c);
  // A plain call to the address later in the same call makes a new, empty account there.
  auto fresh = std::make_shared<vm::Account>();
  fresh->Address = AddrWord(contract);
  fresh->Balance = 3;
  tc.UpdateAccount(fresh);
  EXPECT_EQ(tc.GetAccount(AddrWord(contract)), fresh);
  // Word 1 lies in the block cache and word 2 was written before the removal: the first must be
  // hidden by the new account, the second dropped.
  EXPECT_EQ(tc.GetStorage(AddrWord(contract), W(1)), Word256());
  EXPECT_EQ(tc.GetStorage(AddrWord(contract), W(2)), Word256());
  tc.Sync();

  auto acc = bc->GetAccount(contract);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->Balance, 3u);
  EXPECT_TRUE(acc->Code.empty());
  EXPECT_EQ(bc->GetStorage(AddrWord(contract), W(1)), Word256());
  // Carries the result on into the state, where an empty root shows that the old contract's word 1
  // was not brought along.
  bc->Sync();
  EXPECT_TRUE(st->GetAccount(contract)->StorageRoot.empty());
}

}  // namespace
}  // namespace state

namespace state {
namespace {

TEST(TxCacheLogs, KeepsOnlyTheFirstMegabyte) {
  auto st = testing::Genesis({{1, 1000}}, {{10, 10}});
  BlockCache bc(*st);
  TxCache cache(bc);
  // Two logs of one topic fill the bound exactly, with their records and topics.
  const size_t half = TxCache::kMaxLogBytes / 2 - TxCache::kLogRecordBytes - 32;
  // Each log costs kLogRecordBytes + 32 + half = 524288 bytes, so logs 0 and 1 use up the 1048576
  // and logs 2 to 4 are dropped.
  for (int i = 0; i < 5; ++i) {
    vm::Log log;
    log.Topics.push_back(common::Uint64ToWord256(7));
    log.Data.assign(half, static_cast<uint8_t>(i));
    cache.AddLog(std::move(log));
  }
  vm::Log small;
  small.Data.assign(1, 9);
  cache.AddLog(small);
  // With no room left, even the one-byte log is refused, and Data[0] being 1 shows that the second
  // log is kept rather than replaced by a later one.
  ASSERT_EQ(cache.Logs().size(), 2u);
  EXPECT_EQ(cache.Logs()[1].Data[0], 1);
}

TEST(TxCacheLogs, EmptyLogsAreBoundedToo) {
  auto st = testing::Genesis({{1, 1000}}, {{10, 10}});
  BlockCache bc(*st);
  TxCache cache(bc);
  // An empty log still costs its record, so the count stops at the whole number of records that
  // fit, before the loop ends.
  for (int i = 0; i < 1000000; ++i) cache.AddLog(vm::Log());
  EXPECT_EQ(cache.Logs().size(), TxCache::kMaxLogBytes / TxCache::kLogRecordBytes);
}

}  // namespace
}  // namespace state
