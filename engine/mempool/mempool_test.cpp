/*
 * Exercises the pool and the block budget against a small genesis state with a few funded
 * accounts. The fixture builds transactions, commits blocks on copies of that state and feeds the
 * results back to the pool, then compares the list, sizes and account reads with what replaying
 * the transactions should give. A handler installed on the root logger records the pool's log
 * lines, so some tests can also check what is logged and how long the lines are. The budget totals
 * are tested separately, without the fixture.
 */
#include "engine/mempool/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/logger/format.h"
#include "engine/logger/handler.h"
#include "engine/logger/logger.h"
#include "engine/mempool/block_budget.h"
#include "engine/mempool/init.h"
#include "engine/state/exec_test_util.h"

namespace mempool {
namespace {

using common::Bytes;
using state::testing::Addr;
using state::testing::Call;
using state::testing::Send;

// Keeps the messages of the pool's log lines while recording; passes info and above on.
class captureHandler final : public logger::Handler {
 public:
  explicit captureHandler(logger::HandlerPtr next) : next_(std::move(next)) {}
  void Log(const logger::Record& r) override {
    // Read without the lock, so records that arrive while recording is off skip the field search
    // and the formatting.
    if (recording_.load()) {
      for (const auto& f : r.ctx) {
        const auto* v = std::get_if<std::string_view>(&f.value);
        if (f.key == "module" && v != nullptr && *v == "mempool") {
          std::string line;
          logger::LogfmtFormat()(r, line);
          // Taken after formatting, so threads logging at once wait for each other just while the
          // two vectors grow together.
          std::scoped_lock lock(mu_);
          msgs_.emplace_back(r.msg);
          lines_.push_back(std::move(line));
        }
      }
    }
    if (r.lvl <= logger::Lvl::Info) next_->Log(r);
  }
  // Switching in either direction clears what was recorded, so tests fetch Msgs() or Lines()
  // before calling Record(false).
  void Record(bool on) {
    std::scoped_lock lock(mu_);
    msgs_.clear();
    lines_.clear();
    recording_ = on;
  }
  std::vector<std::string> Msgs() {
    std::scoped_lock lock(mu_);
    return msgs_;
  }
  // The recorded records as logfmt lines, in order.
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }

 private:
  logger::HandlerPtr next_;
  std::atomic<bool> recording_{false};
  std::mutex mu_;
  std::vector<std::string> msgs_;
  std::vector<std::string> lines_;
};

// Wraps the root handler found on the first call and installs itself once for the whole process.
// The raw pointer kept here relies on the root logger holding the shared one.
captureHandler& capture() {
  static auto* h = [] {
    auto c = std::make_shared<captureHandler>(logger::CurrentRootHandler());
    logger::Root().SetHandler(c);
    return c.get();
  }();
  return *h;
}

// Accounts 1..4 funded, validator 10 bonded.
class MempoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    capture();
    genesis_ =
        state::testing::Genesis({{1, 1'000'000'000}, {2, 100}, {3, 1000}, {4, 1000}}, {{10, 10}});
    // The pool requires a state whose trees are saved, and the tests build theirs from copies of
    // this one.
    genesis_->Save();
    keys_ = state::testing::ValidatorKeys({10});
  }

  // The state after a block holding txs, executed on a copy of `from`.
  std::shared_ptr<state::State> commit(const state::State& from, const TxList& txs,
                                       std::shared_ptr<types::Block>* out = nullptr) {
    // The block is built and applied on a copy, so `from` can serve again as the starting point of
    // another block.
    auto next = from.Copy();
    auto block = state::testing::NextBlock(*next, keys_, txs);
    common::Error err = state::testing::Apply(*next, *block);
    EXPECT_TRUE(err.IsNil()) << err.String();
    if (out) *out = block;
    return next;
  }

  // One input and one output of the same amount. The default receiver, 50, has no account in
  // genesis, so the first such send creates it.
  static std::shared_ptr<types::Tx> send(uint8_t key, uint64_t amount, uint64_t seq,
                                         uint8_t to = 50) {
    return Send({{key, amount, seq}}, {{Addr(to), amount}});
  }

  // The elements are pointers, so comparing the result with a TxList checks for the very same
  // objects in the same order, not for equal contents.
  static std::vector<std::shared_ptr<types::Tx>> list(const TxSnapshot& s) { return *s; }

  std::shared_ptr<state::State> genesis_;
  state::testing::KeyMap keys_;
};

TEST_F(MempoolTest, AcceptsOnTopOfThePool) {
  Mempool pool(genesis_->Copy());
  auto a1 = send(1, 100, 1), a2 = send(1, 100, 2);
  EXPECT_TRUE(pool.AddTx(a1).IsNil());
  // The next sequence is valid only because the cache holds a1's effects.
  EXPECT_TRUE(pool.AddTx(a2).IsNil());

  struct Case {
    std::string name;
    std::shared_ptr<types::Tx> tx;
    std::string err;
  };
  // The pool already holds sequences 1 and 2 of key 1, hence "expected 3" in both sequence cases.
  // Key 2 owns 100 and tries to send 101; key 7 has no account.
  const std::vector<Case> refused = {
      {"sequence reused", send(1, 100, 2), "Error invalid sequence. Got 2, expected 3"},
      {"sequence skipped", send(1, 100, 4), "Error invalid sequence. Got 4, expected 3"},
      {"beyond the balance", send(2, 101, 1), "Error insufficient funds"},
      {"unknown sender", send(7, 1, 1), "Error invalid address"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pool.AddTx(c.tx).String(), c.err);
  }
  // The refused transactions must have left no trace in the list, the count or the byte total.
  EXPECT_EQ(list(pool.GetProposalTxs()), (TxList{a1, a2}));
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(pool.Bytes(), TxBudgetBytes(a1) + TxBudgetBytes(a2));
}

TEST_F(MempoolTest, ResetDropsCommittedAndRechecksTheRest) {
  Mempool pool(genesis_->Copy());
  auto a1 = send(1, 10, 1);
  auto b1 = send(2, 60, 1);  // key 2 holds 100
  auto b2 = send(2, 30, 2);  // valid only after b1
  auto c1 = send(3, 10, 1);
  auto a2 = send(1, 10, 2);
  for (const auto& tx : {a1, b1, b2, c1, a2}) ASSERT_TRUE(pool.AddTx(tx).IsNil());
  TxSnapshot before = pool.GetProposalTxs();

  // The block holds a1 and another spend of key 2's whole balance.
  auto other = send(2, 100, 1, 51);
  std::shared_ptr<types::Block> block;
  auto next = commit(*genesis_, {a1, other}, &block);
  pool.ResetForBlockAndState(*block, next);

  // a1 by key; b1 (sequence taken) and b2 (no funds left) fail; c1 and a2 stay, in order.
  EXPECT_EQ(list(pool.GetProposalTxs()), (TxList{c1, a2}));
  EXPECT_EQ(pool.Bytes(), TxBudgetBytes(c1) + TxBudgetBytes(a2));
  // The snapshot taken before the reset still shows all five, because the reset installed a new
  // list.
  EXPECT_EQ(list(before), (TxList{a1, b1, b2, c1, a2}));
  EXPECT_EQ(pool.GetState()->LastBlockHeight, 1u);
  // Checks go on against the new state.
  EXPECT_TRUE(pool.AddTx(send(1, 10, 3)).IsNil());
  // Key 2's one committed transaction makes 2 the right sequence, so it is the emptied balance
  // that refuses this.
  EXPECT_EQ(pool.AddTx(send(2, 1, 2)).String(), "Error insufficient funds");
}

TEST_F(MempoolTest, ResetLogLines) {
  Mempool pool(genesis_->Copy());
  auto a1 = send(1, 10, 1), b1 = send(2, 10, 1), c1 = send(3, 10, 1);
  for (const auto& tx : {a1, b1, c1}) ASSERT_TRUE(pool.AddTx(tx).IsNil());
  std::shared_ptr<types::Block> block;
  auto next = commit(*genesis_, {a1, send(2, 5, 1, 51)}, &block);
  capture().Record(true);
  pool.ResetForBlockAndState(*block, next);
  std::vector<std::string> msgs = capture().Msgs();
  capture().Record(false);
  // The reset works in two passes. The first compares hashes: a1 is committed, b1 and c1 are still
  // new. The second executes: b1 fails because the block used key 2's sequence 1, c1 passes, and
  // the summary closes the run.
  EXPECT_EQ(msgs, (std::vector<std::string>{"Filter out, already committed", "Filter in, still new",
                                            "Filter in, still new", "Filter out, no longer valid",
                                            "Filter in, valid", "New txs"}));
}

// Proposals read a pool that may hold thousands of transactions: the line says how many,
// it does not list them.
TEST_F(MempoolTest, ProposalReadLogsTheCountNotThePool) {
  Mempool pool(genesis_->Copy());
  constexpr uint64_t kTxs = 200;
  for (uint64_t seq = 1; seq <= kTxs; ++seq) ASSERT_TRUE(pool.AddTx(send(1, 1, seq)).IsNil());
  capture().Record(true);
  EXPECT_EQ(pool.GetProposalTxs()->size(), kTxs);
  std::vector<std::string> lines = capture().Lines();
  capture().Record(false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=GetProposalTxs: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" txs=200"), std::string::npos) << lines[0];
  // The limit allows less than one character for each of the 200 pooled transactions, so a line
  // that listed them would fail.
  EXPECT_LT(lines[0].size(), 200u) << lines[0];
}

// The recheck after a block runs over a pool that may hold thousands of transactions: its
// summary line says how many were kept and how many there were, it does not list them.
TEST_F(MempoolTest, RecheckLogsTheCountsNotThePools) {
  Mempool pool(genesis_->Copy());
  constexpr uint64_t kTxs = 200;
  TxList added;
  for (uint64_t seq = 1; seq <= kTxs; ++seq) {
    added.push_back(send(1, 1, seq));
    ASSERT_TRUE(pool.AddTx(added.back()).IsNil());
  }
  std::shared_ptr<types::Block> block;
  // The block takes sequences 1 and 2, so 3 to 200 remain valid on the new state and 198 entries
  // survive.
  auto next = commit(*genesis_, {added[0], added[1]}, &block);
  capture().Record(true);
  pool.ResetForBlockAndState(*block, next);
  std::vector<std::string> lines = capture().Lines();
  capture().Record(false);
  EXPECT_EQ(pool.Size(), kTxs - 2);
  ASSERT_FALSE(lines.empty());
  // The summary is the last line because recheck writes it after its loop. Its oldTxs counts the
  // pool before the committed transactions were dropped, hence 200 and not 198.
  const std::string& summary = lines.back();
  EXPECT_NE(summary.find("msg=\"New txs\""), std::string::npos) << summary;
  EXPECT_NE(summary.find(" txs=198"), std::string::npos) << summary;
  EXPECT_NE(summary.find(" oldTxs=200"), std::string::npos) << summary;
  EXPECT_LT(summary.size(), 200u) << summary;
}

TEST_F(MempoolTest, ResetWithoutTransactionsStillRechecks) {
  Mempool pool(genesis_->Copy());
  auto c1 = send(3, 10, 1), d1 = send(4, 10, 1);
  ASSERT_TRUE(pool.AddTx(c1).IsNil());
  ASSERT_TRUE(pool.AddTx(d1).IsNil());
  // A state in which key 3 spent its sequence 1 elsewhere, adopted with an empty block.
  auto next = commit(*genesis_, {send(3, 999, 1, 52)});
  types::Block empty;
  empty.Data = std::make_shared<types::Data>();
  // The empty block gives no hashes to match, so c1 can drop out just by being executed again: its
  // sequence 1 is already used in the adopted state. Key 4 was not involved, so d1 stays.
  pool.ResetForBlockAndState(empty, next);
  EXPECT_EQ(list(pool.GetProposalTxs()), (TxList{d1}));
}

TEST_F(MempoolTest, RemoveTxsRechecksWhatFollows) {
  Mempool pool(genesis_->Copy());
  auto a1 = send(1, 10, 1), a2 = send(1, 10, 2), c1 = send(3, 10, 1);
  for (const auto& tx : {a1, a2, c1}) ASSERT_TRUE(pool.AddTx(tx).IsNil());
  pool.RemoveTxs({a1});
  // a2 needed a1's sequence.
  EXPECT_EQ(list(pool.GetProposalTxs()), (TxList{c1}));
  // Key 1's sequence 1 is accepted again, which shows that the fresh cache kept nothing of a1 or
  // a2. Together with c1 that makes the two entries counted below.
  EXPECT_TRUE(pool.AddTx(send(1, 10, 1)).IsNil());
  // A new object that was never added, so RemoveTxs takes its early return and must put the
  // entries back.
  pool.RemoveTxs({send(4, 1, 1)});  // not pooled: nothing changes
  EXPECT_EQ(pool.Size(), 2u);
}

TEST_F(MempoolTest, SnapshotsNeverChange) {
  Mempool pool(genesis_->Copy());
  auto a1 = send(1, 10, 1);
  ASSERT_TRUE(pool.AddTx(a1).IsNil());
  TxSnapshot s1 = pool.GetProposalTxs();
  TxSnapshot s1again = pool.GetProposalTxs();
  // Both earlier snapshots share the pool's list at this point, so this addition has to copy it
  // before appending.
  ASSERT_TRUE(pool.AddTx(send(1, 10, 2)).IsNil());
  TxSnapshot s2 = pool.GetProposalTxs();
  EXPECT_EQ(list(s1), (TxList{a1}));
  EXPECT_EQ(list(s1again), (TxList{a1}));
  EXPECT_EQ(s2->size(), 2u);
  // Takes the second transaction along with a1, since its sequence 2 no longer follows anything;
  // the pool ends up empty.
  pool.RemoveTxs({a1});
  EXPECT_EQ(s2->size(), 2u);
  EXPECT_TRUE(pool.GetProposalTxs()->empty());

  // Proposers take snapshots while clients add: every snapshot is a prefix of the final list.
  std::atomic<bool> done{false};
  std::vector<TxSnapshot> taken;
  std::thread proposer([&] {
    while (!done.load()) taken.push_back(pool.GetProposalTxs());
  });
  std::vector<std::thread> clients;
  // Each client spends from its own account, so its sequences stay valid however the threads
  // interleave.
  for (uint8_t key : {1, 3, 4}) {
    clients.emplace_back([&, key] {
      for (uint64_t seq = 1; seq <= 20; ++seq) {
        EXPECT_TRUE(pool.AddTx(send(key, 1, seq)).IsNil());
      }
    });
  }
  // The proposer is stopped after the clients have finished, so it keeps taking snapshots while
  // they add. `taken` is read only after its thread is joined.
  for (auto& t : clients) t.join();
  done = true;
  proposer.join();
  TxSnapshot final = pool.GetProposalTxs();
  ASSERT_EQ(final->size(), 60u);
  for (const auto& s : taken) {
    ASSERT_LE(s->size(), final->size());
    // Compares pointers position by position: acceptance only appends, so an earlier snapshot must
    // match the start of the final list.
    for (size_t i = 0; i < s->size(); ++i) ASSERT_EQ((*s)[i], (*final)[i]);
  }
}

TEST_F(MempoolTest, FullByCount) {
  Mempool pool(genesis_->Copy());
  // Key 1 spends 10,000 of its 1,000,000,000, and the sends are small enough to reach the count
  // bound before the byte bound.
  for (uint64_t seq = 1; seq <= kMaxPoolTxs; ++seq) {
    ASSERT_TRUE(pool.AddTx(send(1, 1, seq)).IsNil()) << seq;
  }
  EXPECT_EQ(pool.AddTx(send(1, 1, kMaxPoolTxs + 1)), ErrMempoolFull);
  // A valid transaction from another account is refused too, since the bound is checked before
  // execution.
  EXPECT_EQ(pool.AddTx(send(3, 1, 1)).String(), "Mempool is full");
  EXPECT_EQ(pool.Size(), kMaxPoolTxs);
  // Room again once a block took some.
  std::shared_ptr<types::Block> block;
  // Nothing is added between the two calls, so both return the same list and the iterators form
  // one range over its first five transactions.
  auto next =
      commit(*genesis_, TxList(pool.GetProposalTxs()->begin(), pool.GetProposalTxs()->begin() + 5),
             &block);
  pool.ResetForBlockAndState(*block, next);
  EXPECT_EQ(pool.Size(), kMaxPoolTxs - 5);
  EXPECT_TRUE(pool.AddTx(send(3, 1, 1)).IsNil());
}

TEST_F(MempoolTest, FullByBytes) {
  Mempool pool(genesis_->Copy());
  // 122,880 bytes of data stay below the block budget of 131,072, so a single call is acceptable.
  // The pool's 16,777,216 bytes hold at most 136 of them, which ends the loop below.
  const Bytes data(120 * 1024, 0x60);
  uint64_t seq = 1;
  common::Error err;
  std::shared_ptr<types::Tx> next;
  for (;; ++seq) {
    next = Call({1, 10, seq}, Addr(60), 1, 100, data);
    err = pool.AddTx(next);
    if (err) break;
  }
  EXPECT_EQ(err, ErrMempoolFull);
  EXPECT_LE(pool.Bytes(), kMaxPoolBytes);
  // The refused call must be one that would really have crossed the bound. It carries sequence
  // seq, so seq - 1 calls were accepted.
  EXPECT_GT(pool.Bytes() + TxBudgetBytes(next), kMaxPoolBytes);
  EXPECT_EQ(pool.Size(), seq - 1);
  // A small transaction still fits in what is left.
  EXPECT_TRUE(pool.AddTx(send(3, 1, 1)).IsNil());
}

TEST_F(MempoolTest, RefusesWhatNoBlockCouldHold) {
  Mempool pool(genesis_->Copy());
  // The data alone fills the byte budget, so the type byte and the other fields push the encoding
  // past it.
  auto big = Call({1, 10, 1}, Addr(60), 1, 100, Bytes(kBlockTxBytesBudget, 0x60));
  EXPECT_GT(TxBudgetBytes(big), kBlockTxBytesBudget);
  EXPECT_EQ(pool.AddTx(big), ErrTxOverBudget);
  EXPECT_EQ(pool.Size(), 0u);
  // Gas counts at most the machine's cap; what is left over the block's budget is refused.
  const uint64_t counted = std::min(uint64_t{1'000'000'000'000}, state::kCallGasLimit);
  auto greedy = Call({1, 10, 1}, Addr(60), 1, 1'000'000'000'000, {});
  // Written as a comparison so that it holds whichever figure is larger. With the numbers in
  // block_budget.h the cap lies above the budget, so the call is refused and its sequence 1 is
  // still free for the next one.
  EXPECT_EQ(pool.AddTx(greedy).IsNil(), counted <= kBlockGasBudget);
  // Just inside both budgets is fine.
  auto fits = Call({1, 10, 1}, Addr(60), 1, kBlockGasBudget, Bytes(100 * 1024, 0x60));
  EXPECT_TRUE(pool.AddTx(fits).IsNil());
  EXPECT_EQ(pool.AddTx(Call({1, 10, 2}, Addr(60), 1, kBlockGasBudget + 1, {})), ErrTxOverBudget);
}

TEST(BlockBudgetTest, Totals) {
  state::testing::Setup();
  auto call = [](uint64_t gas, size_t data) {
    return Call({1, 10, 1}, Addr(60), 1, gas, Bytes(data, 1));
  };
  EXPECT_EQ(TxBudgetGas(*call(5, 0)), 5u);
  EXPECT_EQ(TxBudgetGas(*call(uint64_t{1} << 60, 0)), state::kCallGasLimit);
  EXPECT_EQ(TxBudgetGas(*Send({{1, 10, 1}}, {{Addr(2), 10}})), 0u);
  auto send = Send({{1, 10, 1}}, {{Addr(2), 10}});
  // Encoded through a Tx pointer, the form starts with the type byte, as the next check confirms,
  // and the budget must count that byte.
  EXPECT_EQ(TxBudgetBytes(send), binary::BinaryBytes(std::shared_ptr<types::Tx>(send)).size());
  EXPECT_EQ(binary::BinaryBytes(std::shared_ptr<types::Tx>(send))[0], types::TxTypeSend);

  struct Case {
    std::string name;
    TxList txs;
    bool fits;
  };
  const uint64_t big = uint64_t{1} << 62;
  // With a gas budget of 7,936,507, half is 3,968,253: twice that is 7,936,506 and fits, while
  // 3,968,253 + 3,968,255 is 7,936,508, one too many. For bytes, two calls of 60 KiB leave 8 KiB
  // of the 128 for their other fields, and two of 70 KiB exceed it on data alone.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"one capped call", {call(big, 0)}, state::kCallGasLimit <= kBlockGasBudget},
      {"gas just at the budget",
       {call(kBlockGasBudget / 2, 0), call(kBlockGasBudget / 2, 0)},
       true},
      {"gas one past",
       {call(kBlockGasBudget / 2, 0), call(kBlockGasBudget - kBlockGasBudget / 2 + 1, 0)},
       false},
      {"bytes within", {call(0, 60 * 1024), call(0, 60 * 1024)}, true},
      {"bytes past", {call(0, 70 * 1024), call(0, 70 * 1024)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::Data data;
    data.Txs = c.txs;
    EXPECT_EQ(CheckBlockBudget(data).IsNil(), c.fits);
  }
  BlockBudget b;
  // Leaves one byte and no gas. The two refusals that follow must change nothing, or the last free
  // byte could not be added after them.
  EXPECT_TRUE(b.TryAdd(kBlockTxBytesBudget - 1, kBlockGasBudget));
  EXPECT_FALSE(b.TryAdd(2, 0));
  EXPECT_FALSE(b.TryAdd(0, 1));
  EXPECT_TRUE(b.TryAdd(1, 0));
  EXPECT_EQ(b.Bytes(), kBlockTxBytesBudget);
  // Added to the full 131,072, this value would wrap round to 131,071 and look as if it fitted;
  // comparing with the room left refuses it.
  EXPECT_FALSE(b.TryAdd(UINT64_MAX, 0));  // no wrap-around
  EXPECT_EQ(CheckTxBudget(kBlockTxBytesBudget, kBlockGasBudget), common::Error());
  EXPECT_EQ(CheckTxBudget(kBlockTxBytesBudget + 1, 0), ErrTxOverBudget);
}

TEST_F(MempoolTest, AccountReadsForClients) {
  Mempool pool(genesis_->Copy());
  ASSERT_TRUE(pool.AddTx(send(1, 100, 1, 50)).IsNil());

  auto sender = pool.GetAccount(Addr(1));
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->Sequence, 1u);
  EXPECT_EQ(sender->Balance, 1'000'000'000u - 100);
  auto receiver = pool.GetAccount(Addr(50));  // made by the pooled send
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->Balance, 100u);
  // No pooled transaction reached account 3, so this read is answered from the state and not the
  // cache.
  auto untouched = pool.GetAccount(Addr(3));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->Balance, 1000u);
  EXPECT_FALSE(pool.GetAccount(Addr(99)));

  // What a client gets is its own copy.
  sender->Sequence = 77;
  sender->Balance = 0;
  // Had the client been given the cache's own entry, the sequence would read 77 here and the next
  // send would be refused.
  EXPECT_EQ(pool.GetAccount(Addr(1))->Sequence, 1u);
  EXPECT_TRUE(pool.AddTx(send(1, 100, 2)).IsNil());

  // Read before and after a pooled call from an account: the read follows the pool.
  EXPECT_EQ(pool.GetAccount(Addr(3))->Sequence, 0u);
  EXPECT_TRUE(pool.AddTx(Call({3, 10, 1}, Addr(4), 7, 100, {})).IsNil());
  // The pooled call has put account 3 among the touched ones, so the read now comes from the cache
  // and shows the advanced sequence, though no contract was run.
  EXPECT_EQ(pool.GetAccount(Addr(3))->Sequence, 1u);
}

TEST_F(MempoolTest, PrivateViewForSimulatedCalls) {
  Mempool pool(genesis_->Copy());
  ASSERT_TRUE(pool.AddTx(send(1, 100, 1, 50)).IsNil());
  auto name = state::testing::Name({3, 500, 1}, "pooled.name", "value", 0);
  ASSERT_TRUE(pool.AddTx(name).IsNil());

  std::unique_ptr<MempoolView> view = pool.CopyView();
  ASSERT_TRUE(view && view->State && view->Cache);
  auto acc = view->Cache->GetAccount(Addr(1));
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Sequence, 1u);
  EXPECT_EQ(view->Cache->GetAccount(Addr(50))->Balance, 100u);
  auto entry = view->Cache->GetNameRegEntry("pooled.name");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Data, "value");

  // Whatever runs on the view stays there.
  acc->Balance = 1;
  view->Cache->UpdateAccount(acc);
  view->Cache->RemoveNameRegEntry("pooled.name");
  // Syncing as well as editing the cache makes sure that the view's state, too, is separate from
  // the pool's.
  view->Cache->Sync();
  EXPECT_EQ(pool.GetAccount(Addr(1))->Balance, 1'000'000'000u - 100);
  EXPECT_TRUE(pool.AddTx(send(1, 100, 2)).IsNil());
  auto again = pool.CopyView();
  // A second view is built from the pool again, so it still has the name the first view removed,
  // and it includes the send accepted since then.
  EXPECT_EQ(again->Cache->GetNameRegEntry("pooled.name")->Data, "value");
  EXPECT_EQ(again->Cache->GetAccount(Addr(1))->Sequence, 2u);
  // The name lives in the pool's cache and the views alone; the genesis state the pool was copied
  // from must not have it.
  EXPECT_FALSE(genesis_->GetNameRegEntry("pooled.name"));
}

}  // namespace
}  // namespace mempool
