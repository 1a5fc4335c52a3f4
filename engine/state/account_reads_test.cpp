#include "engine/state/account_reads.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/state/exec_test_util.h"

namespace state {
namespace {

using testing::Addr;

// Every account a send or call names is read once from the state as it stands: the stored
// record itself, null for an address without account; nothing for an address no transaction
// names, for another state, or once the accounts tree is changing.
TEST(AccountReadsTest, ServeTheirOwnStateUntilItChanges) {
  auto st = testing::Genesis({{1, 1000}, {2, 1000}, {3, 1000}}, {{100, 10}});
  std::vector<std::shared_ptr<types::Tx>> txs = {
      testing::Send({{1, 10, 1}}, {{Addr(2), 9}}),
      testing::Send({{2, 10, 1}}, {{Addr(200), 9}}),  // to an address without account
      testing::Call({3, 10, 1}, Addr(201), 1, 100, {}),
  };
  auto block = testing::NextBlock(*st, testing::ValidatorKeys({100}), txs);
  AccountReads reads(*st, *block);
  EXPECT_EQ(reads.Size(), 5u);  // 1, 2, 200, 3 and 201: the repeat of 2 is read once
  for (uint8_t i : {1, 2, 3}) {
    auto got = reads.Get(*st, Addr(i));
    ASSERT_TRUE(got.has_value()) << int(i);
    EXPECT_EQ(got->get(), st->StoredAccount(Addr(i)).get());
  }
  for (uint8_t i : {200, 201}) {
    auto got = reads.Get(*st, Addr(i));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nullptr);
  }
  EXPECT_FALSE(reads.Get(*st, Addr(99)).has_value());
  auto copy = st->Copy();
  EXPECT_FALSE(reads.Get(*copy, Addr(1)).has_value());
  reads.AccountsChanging(*copy);
  EXPECT_TRUE(reads.Get(*st, Addr(1)).has_value());

  // Through the state's own reads while in scope: GetAccount gives a copy of the record read.
  {
    ScopedAccountReads use(&reads);
    auto acc = st->GetAccount(Addr(1));
    ASSERT_NE(acc, nullptr);
    EXPECT_NE(acc.get(), st->StoredAccount(Addr(1)).get());
    EXPECT_EQ(acc->Balance, 1000u);
    st->UpdateAccount(*acc);  // the tree changes: the reads stand no more
  }
  EXPECT_FALSE(reads.Get(*st, Addr(1)).has_value());
}

}  // namespace
}  // namespace state
