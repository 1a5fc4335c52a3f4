/*
 * Checks that changes made through a BlockCache reach a State only at Sync, and reach it the same
 * way whatever order they were made in. Each test starts from a genesis state to which SetUp has
 * added a contract with two storage words. A test works on a cache over that state or over a copy
 * of it, then syncs and looks at the State itself: its accounts, names, storage roots or whole
 * hash. Comparing hashes shows both that a change arrived and that nothing else did.
 */
#include "engine/state/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "engine/state/exec_test_util.h"

namespace state {
namespace {

using common::Bytes;
using common::Word256;
using testing::Addr;

Word256 W(uint64_t n) { return common::Uint64ToWord256(n); }
const Bytes kContract(20, 0xC1);
// Storage calls take the address as a word and account calls take it as bytes. This is the same 20
// bytes behind 12 zero bytes, so both forms name one contract.
const Word256 kContractWord = common::LeftPadWord256(kContract);

// StorageRoot is left empty, so an account made here starts with no storage.
std::shared_ptr<account::Account> NewAccount(const Bytes& address, uint64_t balance) {
  auto acc = std::make_shared<account::Account>();
  acc->Address = address;
  acc->Balance = balance;
  return acc;
}

// The value stored under key in the saved storage of the state's account at address, or
// none.
std::optional<Bytes> Stored(State& s, const Bytes& address, const Word256& key) {
  // Reads through the State and not a cache, so a word shows up here only once Sync has written
  // it.
  auto acc = s.GetAccount(address);
  if (!acc) return std::nullopt;
  auto got = s.LoadStorage(acc->StorageRoot)->Get(binary::BasicValue(key.Bytes()));
  if (!got.value) return std::nullopt;
  return std::get<Bytes>(*got.value);
}

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = testing::Genesis({{1, 1000}, {2, 1000}}, {{10, 10}});
    // A contract holding words 1 -> 11 and 2 -> 22.
    BlockCache bc(*st);
    // The account goes in before its words because Sync saves the new storage root into it.
    bc.UpdateAccount(NewAccount(kContract, 50));
    bc.SetStorage(kContractWord, W(1), W(11));
    bc.SetStorage(kContractWord, W(2), W(22));
    bc.Sync();
    // State::Copy requires saved trees, and some tests work on copies.
    st->Save();
    // Read back after Sync, which is what puts the storage root into the account.
    contractRoot = st->GetAccount(kContract)->StorageRoot;
  }

  std::shared_ptr<State> st;
  Bytes contractRoot;
};

TEST_F(BlockCacheTest, AccountsAreFetchedOnceAndHandedOutAsTheCachesOwn) {
  BlockCache bc(*st);
  EXPECT_EQ(bc.GetAccount(Addr(5)), nullptr);
  st->UpdateAccount(*NewAccount(Addr(5), 1));  // behind the cache's back
  EXPECT_EQ(bc.GetAccount(Addr(5)), nullptr) << "a miss is remembered";

  auto a = bc.GetAccount(Addr(1));
  ASSERT_NE(a, nullptr);
  // Compares pointers: both calls must return the same object, not equal copies.
  EXPECT_EQ(bc.GetAccount(Addr(1)), a);
  a->Balance = 7;  // changed but never handed back: a clean entry is not written
  auto b = bc.GetAccount(Addr(2));
  b->Balance = 8;
  bc.UpdateAccount(b);

  // Nothing has read this account through bc yet, so the removal has to work without a cached
  // entry.
  bc.RemoveAccount(kContract);
  EXPECT_EQ(bc.GetAccount(kContract), nullptr);
  EXPECT_THROW(bc.RemoveAccount(kContract), common::Panic);

  bc.Sync();
  // Also shows that the object handed out was not the State's own record, or the 7 would be
  // visible here.
  EXPECT_EQ(st->GetAccount(Addr(1))->Balance, 1000u);
  EXPECT_EQ(st->GetAccount(Addr(2))->Balance, 8u);
  EXPECT_EQ(st->GetAccount(kContract), nullptr);
}

TEST_F(BlockCacheTest, StorageReadsNeedTheAccountAndAreNotWrittenBack) {
  const Bytes hashBefore = st->Hash();
  BlockCache bc(*st);
  EXPECT_EQ(bc.GetStorage(kContractWord, W(1)), Word256()) << "account not read yet";
  ASSERT_NE(bc.GetAccount(kContract), nullptr);
  EXPECT_EQ(bc.GetStorage(kContractWord, W(1)), W(11)) << "the zero above was not cached";
  EXPECT_EQ(bc.GetStorage(kContractWord, W(3)), Word256());
  bc.SetStorage(kContractWord, W(3), W(33));
  EXPECT_EQ(bc.GetStorage(kContractWord, W(3)), W(33));
  bc.SetStorage(kContractWord, W(3), W(0));

  bc.Sync();  // word 3 set and zeroed: nothing changed
  // Word 3 reaches Sync as the removal of a key the tree never had, which must leave the root
  // unchanged.
  EXPECT_EQ(st->GetAccount(kContract)->StorageRoot, contractRoot);
  EXPECT_EQ(st->Hash(), hashBefore);
}

TEST_F(BlockCacheTest, ZeroedWordsReachTheTreeWhetherOrNotTheyWereRead) {
  for (bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "tree opened by a read" : "tree never read");
    // A copy for each pass, so the second still finds word 1 in the tree.
    auto s = st->Copy();
    BlockCache bc(*s);
    // GetStorage returns zero for an account the cache does not hold, so the account is fetched
    // first.
    ASSERT_NE(bc.GetAccount(kContract), nullptr);
    if (readFirst) {
      EXPECT_EQ(bc.GetStorage(kContractWord, W(1)), W(11));
    }
    bc.SetStorage(kContractWord, W(1), W(0));
    bc.Sync();
    EXPECT_NE(s->GetAccount(kContract)->StorageRoot, contractRoot);
    // Fails for a stored zero word too: Stored gives none only when the key itself is absent.
    EXPECT_FALSE(Stored(*s, kContract, W(1)));
    EXPECT_EQ(Stored(*s, kContract, W(2)), W(22).Bytes());
  }
}

TEST_F(BlockCacheTest, RemovedAccountsDropTheirWords) {
  BlockCache bc(*st);
  ASSERT_NE(bc.GetAccount(kContract), nullptr);
  // A pending write made before the removal, which Sync must drop instead of saving.
  bc.SetStorage(kContractWord, W(5), W(55));
  bc.RemoveAccount(kContract);
  EXPECT_THROW(bc.SetStorage(kContractWord, W(6), W(66)), common::Panic);
  EXPECT_THROW(bc.GetStorage(kContractWord, W(6)), common::Panic);
  bc.Sync();
  EXPECT_EQ(st->GetAccount(kContract), nullptr);
}

TEST_F(BlockCacheTest, AnUpdateAfterARemovalStartsAFreshAccount) {
  BlockCache bc(*st);
  ASSERT_NE(bc.GetAccount(kContract), nullptr);
  bc.SetStorage(kContractWord, W(5), W(55));
  bc.RemoveAccount(kContract);
  // Paid by a later transaction of the same block: a plain new account.
  bc.UpdateAccount(NewAccount(kContract, 5));
  // Word 5 existed only in the cache and word 1 only in the saved tree. Both read zero because the
  // new account's root is empty.
  EXPECT_EQ(bc.GetStorage(kContractWord, W(5)), Word256()) << "the old words are gone";
  EXPECT_EQ(bc.GetStorage(kContractWord, W(1)), Word256());
  bc.Sync();
  auto acc = st->GetAccount(kContract);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->Balance, 5u);
  EXPECT_TRUE(acc->StorageRoot.empty());
}

TEST_F(BlockCacheTest, Names) {
  BlockCache bc(*st);
  EXPECT_EQ(bc.GetNameRegEntry("a"), nullptr);
  auto entry = std::make_shared<types::NameRegEntry>(types::NameRegEntry{"a", Addr(1), "x", 9});
  bc.UpdateNameRegEntry(entry);
  EXPECT_EQ(bc.GetNameRegEntry("a"), entry);
  bc.Sync();
  auto stored = st->GetNameRegEntry("a");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Data, "x");
  st->Save();

  // A fresh cache, so the removal concerns a name that only the State holds.
  BlockCache bc2(*st);
  bc2.RemoveNameRegEntry("a");
  EXPECT_EQ(bc2.GetNameRegEntry("a"), nullptr);
  EXPECT_THROW(bc2.RemoveNameRegEntry("a"), common::Panic);
  // Registered again in the same block: the new entry replaces the removal.
  bc2.UpdateNameRegEntry(
      std::make_shared<types::NameRegEntry>(types::NameRegEntry{"a", Addr(2), "y", 20}));
  bc2.Sync();
  EXPECT_EQ(st->GetNameRegEntry("a")->Owner, Addr(2));
}

TEST_F(BlockCacheTest, WhatIsMadeAndRemovedInOneCacheLeavesNoTrace) {
  const Bytes hashBefore = st->Hash();
  BlockCache bc(*st);
  bc.UpdateAccount(NewAccount(Addr(9), 3));
  // The State never held this account, so Sync meets a removal with nothing to remove.
  bc.RemoveAccount(Addr(9));
  bc.UpdateNameRegEntry(
      std::make_shared<types::NameRegEntry>(types::NameRegEntry{"gone", Addr(1), "", 9}));
  bc.RemoveNameRegEntry("gone");
  bc.Sync();
  EXPECT_EQ(st->Hash(), hashBefore);
}

TEST_F(BlockCacheTest, WriteBackOrderDoesNotDependOnTheOrderOfChanges) {
  const Bytes other(20, 0xC2);
  {
    // Saves a second contract first, so that the changes below spread over two storage trees.
    BlockCache bc(*st);
    bc.UpdateAccount(NewAccount(other, 1));
    bc.Sync();
    st->Save();
  }
  const Word256 otherWord = common::LeftPadWord256(other);
  std::vector<std::function<void(BlockCache&)>> ops;
  // No two operations write the same account, word or name, so the end result is the same in any
  // order. The storage keys are 7 to 42 in one contract and 94 to 99 in the other.
  for (uint64_t k = 1; k <= 6; ++k) {
    ops.push_back([=](BlockCache& bc) {
      // Fetched in each operation, since a shuffle may put any of them first.
      bc.GetAccount(kContract);
      bc.SetStorage(kContractWord, W(k * 7), W(k));
    });
    ops.push_back([=](BlockCache& bc) {
      bc.GetAccount(other);
      bc.SetStorage(otherWord, W(100 - k), W(k + 1));
    });
    ops.push_back([=](BlockCache& bc) { bc.UpdateAccount(NewAccount(Bytes(20, 0x30 + k), k)); });
    ops.push_back([=](BlockCache& bc) {
      bc.UpdateNameRegEntry(std::make_shared<types::NameRegEntry>(
          types::NameRegEntry{"n" + std::to_string(k), Addr(1), "d", 100 + k}));
    });
  }
  // Fetches no account itself: shuffled to the front, it caches the word before the account, which
  // the operations above bring in before Sync.
  ops.push_back([](BlockCache& bc) { bc.SetStorage(kContractWord, W(2), W(0)); });
  ops.push_back([](BlockCache& bc) { bc.RemoveAccount(Addr(2)); });

  auto run = [&](const std::vector<std::function<void(BlockCache&)>>& order) {
    auto s = st->Copy();
    BlockCache bc(*s);
    for (const auto& op : order) op(bc);
    bc.Sync();
    return s->Hash();
  };
  const Bytes want = run(ops);
  // Without this, operations that changed nothing would pass the comparisons below.
  EXPECT_NE(want, st->Hash());
  // A fixed seed, so a failing trial can be repeated.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 10; ++trial) {
    auto shuffled = ops;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EXPECT_EQ(run(shuffled), want) << "trial " << trial;
  }
}

}  // namespace
}  // namespace state
