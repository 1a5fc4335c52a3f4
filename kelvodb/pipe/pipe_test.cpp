/*
 * Drives the pipe through NewPipe over a TestNode, whose consensus state, pool, peers and blocks
 * the tests change directly and then read back through the parts. Each test that uses a node
 * builds its own, so state does not carry over between them. The genesis file is shared, so the
 * test that damages it has to put it back. The simulation slots are tested alone, on a fake clock,
 * and several tests compare printed output and error texts literally.
 */
#include "kelvodb/pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/common/clock.h"
#include "engine/state/block_cache.h"
#include "engine/state/tx_cache.h"
#include "engine/vm/errors.h"
#include "engine/vm/trace.h"
#include "kelvodb/pipe/pipe_internal.h"
#include "kelvodb/pipe/pipe_test_util.h"

namespace kelvodb::pipe {
namespace {

using common::Bytes;
using testing::Addr;
using testing::Key;
using testing::TestNode;

// Runs f and returns what it printed. Only one capture can be active at a time, so calls must not
// nest, and f passes its other results out through captured references.
std::string captureStdout(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

// The same transfer is seen from both sides: the pool's view shows it at once, while the committed
// list keeps the old balances because no block was made.
TEST(PipeAccountsTest, PoolReadsSeeUnconfirmedEffectsCommittedListsDoNot) {
  TestNode n;
  auto p = NewPipe(n.Parts());
  // Never used: the address with nothing else.
  auto fresh = p->Accounts().Account(Addr(50));
  ASSERT_FALSE(fresh.err);
  EXPECT_EQ(fresh.value->Address, Addr(50));
  EXPECT_EQ(fresh.value->Balance, 0u);
  EXPECT_EQ(fresh.value->PubKey, nullptr);

  // Account 1 sends 300 to account 2. In the pool's view the receiver goes from 500 to 800 and the
  // sender's sequence becomes 1.
  auto send = state::testing::Send({{1, 300, 1}}, {{Addr(2), 300}});
  ASSERT_FALSE(n.pool->BroadcastTx(send));
  EXPECT_EQ(p->Accounts().Account(Addr(2)).value->Balance, 800u);
  EXPECT_EQ(p->Accounts().Account(Addr(1)).value->Sequence, 1u);

  auto all = p->Accounts().Accounts({});
  ASSERT_FALSE(all.err);
  ASSERT_EQ(all.value.Accounts.size(), 2u);
  // The list is in key order, which the test does not know, so the account is found by its
  // address.
  for (const auto& a : all.value.Accounts) {
    if (a->Address == Addr(2)) {
      EXPECT_EQ(a->Balance, 500u);
    }
  }
  auto small = p->Accounts().Accounts({{"balance", "<", "1000"}});
  ASSERT_EQ(small.value.Accounts.size(), 1u);
  EXPECT_EQ(small.value.Accounts[0]->Address, Addr(2));
  EXPECT_EQ(p->Accounts().Accounts({{"nope", "==", "1"}}).err.Message(),
            "Error in query: Field is not supported: nope");
}

TEST(PipeAccountsTest, KeysAndStorage) {
  TestNode n;
  auto p = NewPipe(n.Parts());
  EXPECT_EQ(p->Accounts().GenPrivAccountFromKey(Bytes(32, 1)).err.Message(),
            "Private key is not 64 bytes long.");
  // Addr(7) is the address that belongs to 64 bytes of value 7, which lets the derived address be
  // checked.
  auto gen = p->Accounts().GenPrivAccountFromKey(Bytes(64, 7));
  ASSERT_FALSE(gen.err);
  EXPECT_EQ(gen.value->Address, Addr(7));
  EXPECT_NE(p->Accounts().GenPrivAccount().value->Address, Addr(7));

  auto none = p->Accounts().Storage(Addr(60));
  EXPECT_TRUE(none.value.StorageRoot.empty());
  EXPECT_TRUE(none.value.StorageItems.empty());
  auto at = p->Accounts().StorageAt(Addr(60), Bytes{1});
  EXPECT_EQ(at.value.Key, Bytes{1});
  EXPECT_TRUE(at.value.Value.empty());

  // A contract whose code stores 0x2A under key 1; running it as a block would take a
  // validator set, so the effect goes straight into the state.
  std::shared_ptr<state::State> st = n.consensus->GetState();
  {
    // The cache collects the account and its storage, Sync moves both into st, and Save stores
    // them. This happens on the caller's own copy, so the node sees it only after st is made the
    // committed state below.
    state::BlockCache cache(*st);
    account::Account acc;
    acc.Address = Addr(61);
    cache.UpdateAccount(std::make_shared<account::Account>(acc));
    cache.SetStorage(common::LeftPadWord256(Addr(61)), common::LeftPadWord256(Bytes{1}),
                     common::LeftPadWord256(Bytes{0x2A}));
    cache.Sync();
    st->Save();
  }
  n.consensus->committed = st;
  auto items = p->Accounts().Storage(Addr(61));
  ASSERT_EQ(items.value.StorageItems.size(), 1u);
  EXPECT_FALSE(items.value.StorageRoot.empty());
  // Storage lists keys as full 32-byte words, here 31 zero bytes and then 1, while StorageAt below
  // answers the short key it was given.
  EXPECT_EQ(items.value.StorageItems[0].Key, common::LeftPadWord256(Bytes{1}).Bytes());
  auto set = p->Accounts().StorageAt(Addr(61), Bytes{1});
  EXPECT_EQ(set.value.Key, Bytes{1});
  EXPECT_EQ(set.value.Value, common::LeftPadWord256(Bytes{0x2A}).Bytes());
  EXPECT_TRUE(p->Accounts().StorageAt(Addr(61), Bytes{2}).value.Value.empty());
  // 33 bytes do not fit a 32-byte word, so this is refused and not cut short.
  EXPECT_TRUE(p->Accounts().StorageAt(Addr(61), Bytes(33, 1)).err);
}

TEST(PipeBlockchainTest, BlocksHeightsAndWindow) {
  TestNode n;
  auto p = NewPipe(n.Parts());
  auto& bc = p->Blockchain();
  // An empty store is a valid answer here: the window is 0 to 0 and there are no metas. Asking for
  // the latest block fails, because that asks for height 0.
  auto empty = bc.Blocks({});
  EXPECT_EQ(empty.value.MaxHeight, 0u);
  EXPECT_TRUE(empty.value.BlockMetas.empty());
  EXPECT_EQ(bc.LatestBlock().err.Message(), "height must be greater than 0");
  EXPECT_EQ(bc.Info().value.LatestBlock, nullptr);

  n.Commit(120);
  EXPECT_EQ(bc.LatestBlockHeight().value, 120u);
  auto all = bc.Blocks({});
  // The limit of 50 keeps the newest blocks: 120 down to 120 - 50 + 1 = 71. MinHeight stays 0,
  // since it describes the window and not the metas returned.
  ASSERT_EQ(all.value.BlockMetas.size(), 50u);
  EXPECT_EQ(all.value.MinHeight, 0u);
  EXPECT_EQ(all.value.MaxHeight, 120u);
  EXPECT_EQ(all.value.BlockMetas.front()->Header->Height, 120u);
  EXPECT_EQ(all.value.BlockMetas.back()->Header->Height, 71u);

  // Both ends belong to the window, so 5 to 9 gives five metas.
  auto range = bc.Blocks({{"height", ">=", "5"}, {"height", "<=", "9"}});
  ASSERT_EQ(range.value.BlockMetas.size(), 5u);
  EXPECT_EQ(range.value.BlockMetas.front()->Header->Height, 9u);
  EXPECT_EQ(range.value.BlockMetas.back()->Header->Height, 5u);
  auto edge = bc.Blocks({{"height", ">=", "120"}});
  ASSERT_EQ(edge.value.BlockMetas.size(), 1u);
  EXPECT_EQ(edge.value.BlockMetas[0]->Header->Height, 120u);
  EXPECT_EQ(bc.Blocks({{"height", "==", "125"}}).err.Message(),
            "Error in query: No such block: 125 (chain height: 120\n");
  // This condition is not about height, so it passes the window step and is refused by the filter
  // factory. The prefix differs from the one above and tells which step failed.
  EXPECT_EQ(bc.Blocks({{"hash", "==", "AB"}}).err.Message(),
            "Fel i förfrågan. Helskumt...: Field is not supported: hash");

  EXPECT_EQ(bc.Block(0).err.Message(), "height must be greater than 0");
  // The current height itself is accepted: 120 works and 121 is the first one refused.
  EXPECT_EQ(bc.Block(121).err.Message(), "height must be less than the current blockchain height");
  EXPECT_EQ(bc.Block(120).value->Header->Height, 120u);
  EXPECT_EQ(bc.LatestBlock().value->Header->Height, 120u);
  auto info = bc.Info();
  EXPECT_EQ(info.value.ChainId, testing::kChain);
  EXPECT_EQ(info.value.LatestBlock->Header->Height, 120u);
  EXPECT_EQ(info.value.GenesisHash, n.genesisHash);
}

TEST(PipeBlockchainTest, GenesisHashIsFixedWhenThePipeIsBuilt) {
  TestNode n;
  const std::string path = testing::GenesisPath();
  std::string original;
  {
    // The inner scope closes the file before it is overwritten.
    std::ifstream in(path);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto p = NewPipe(n.Parts());
  // The temporary stream is closed at the end of the statement, so the bad text is in the file
  // before anything reads it again.
  std::ofstream(path) << "not json";
  EXPECT_EQ(p->Blockchain().GenesisHash().value, n.genesisHash);
  // A pipe built while the file is broken answers the failure on every call.
  auto broken = NewPipe(n.Parts());
  // Restored before the broken pipe is questioned: its error must come from the time it was built,
  // since the file is readable again by now.
  std::ofstream(path) << original;
  auto h = broken->Blockchain().GenesisHash();
  EXPECT_NE(h.err.Message().find("Couldn't read GenesisDoc"), std::string::npos) << h.err.String();
  EXPECT_TRUE(broken->Blockchain().Info().err);
  EXPECT_EQ(NewPipe(n.Parts())->Blockchain().GenesisHash().value, n.genesisHash);
}

TEST(PipeConsensusNetTest, StateValidatorsPeersAndEvents) {
  TestNode n;
  auto p = NewPipe(n.Parts());
  // The round is changed after the pipe was built, which shows that State reads it at the time of
  // the call.
  n.consensus->round.Height = 3;
  n.consensus->round.Step = ::consensus::RoundStepPrevote;
  n.consensus->round.Validators = n.consensus->committed->BondedValidators;
  auto cs = p->Consensus().State();
  EXPECT_EQ(cs.value.Height, 3u);
  // The step is reported as its number.
  EXPECT_EQ(cs.value.Step, 4);
  // The commit time was never set, so the zero time's text appears.
  EXPECT_EQ(cs.value.CommitTime, "0001-01-01 00:00:00 +0000 UTC");
  ASSERT_EQ(cs.value.Validators.size(), 1u);
  EXPECT_EQ(cs.value.Validators[0]->Address, Addr(9));
  auto vals = p->Consensus().Validators();
  EXPECT_EQ(vals.value.BondedValidators.size(), 1u);
  EXPECT_TRUE(vals.value.UnbondingValidators.empty());

  // Without listeners the node is not listening; the entry added next turns that around.
  EXPECT_FALSE(p->Net().Listening().value);
  n.net->listeners = {"Listener(@127.0.0.1:46656)"};
  types::NodeInfo info;
  info.Moniker = "other";
  n.net->peers = {{"10.0.0.2", info, true}};
  auto ni = p->Net().Info().value;
  EXPECT_EQ(ni.ClientVersion, "0.3.0");
  EXPECT_EQ(ni.Moniker, "test-moniker");
  EXPECT_TRUE(ni.Listening);
  ASSERT_EQ(ni.Peers.size(), 1u);
  EXPECT_EQ(p->Net().Peer("10.0.0.2").value->NodeInfo.Moniker, "other");
  auto missing = p->Net().Peer("10.0.0.3");
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(missing.value, nullptr);
  // Only the direction appears in the JSON form, although the peer also carries its node info.
  EXPECT_EQ(binary::JSONString(*ni.Peers[0]), R"({"is_outbound":true})");

  // A plain int is enough, because the callback runs on the thread that fires the event, which is
  // this one. The final count is 1: the second event comes after Unsubscribe.
  int calls = 0;
  EXPECT_TRUE(
      p->Events().Subscribe("sub", "NewBlock", [&](const events::EventData&) { ++calls; }).value);
  n.evsw->FireEvent("NewBlock", events::EventData());
  EXPECT_TRUE(p->Events().Unsubscribe("sub").value);
  EXPECT_TRUE(p->Events().Unsubscribe("never-seen").value);
  n.evsw->FireEvent("NewBlock", events::EventData());
  EXPECT_EQ(calls, 1);
}

// Code: PUSH1 v, PUSH1 0, MSTORE, PUSH1 32, PUSH1 0, RETURN.
Bytes returnWord(uint8_t v) { return {0x60, v, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xF3}; }
// PUSH1 1, PUSH1 0, SSTORE, then returnWord(7).
Bytes storeThenReturn() {
  // SSTORE takes the key from the top of the stack and the value below it, so this stores 1 under
  // key 0.
  Bytes code = {0x60, 0x01, 0x60, 0x00, 0x55};
  Bytes ret = returnWord(7);
  code.insert(code.end(), ret.begin(), ret.end());
  return code;
}

// Runs code that writes storage, once at an address and once as bare code, and then checks that
// neither the committed state nor the pool's view has changed.
TEST(PipeTransactorTest, SimulatedCallsChangeNothing) {
  TestNode n;
  auto p = NewPipe(n.Parts());
  auto& tx = p->Transactor();
  EXPECT_EQ(tx.Call(Addr(70), {}).err.Message(),
            "Account " + common::HexLower(Addr(70)) + " does not exist");
  EXPECT_EQ(tx.Call(Addr(1), {}).value.Return, "");  // no code, no output

  n.SetContract(Addr(71), storeThenReturn());
  auto r = tx.Call(Addr(71), {});
  ASSERT_FALSE(r.err) << r.err.String();
  // The output is the 32-byte word for 7 in lower-case hex, so 64 digits.
  EXPECT_EQ(r.value.Return, common::HexLower(common::LeftPadWord256(Bytes{7}).Bytes()));
  EXPECT_GT(r.value.GasUsed, 0u);
  // The code did store a value, but in the private copy, which is gone by now.
  EXPECT_TRUE(p->Accounts().Storage(Addr(71)).value.StorageItems.empty());

  EXPECT_EQ(tx.CallCode({}, {}).value.Return, "");
  // Storing as the zero account works only because the call records it first.
  auto c = tx.CallCode(storeThenReturn(), {});
  ASSERT_FALSE(c.err) << c.err.String();
  EXPECT_EQ(c.value.Return, r.value.Return);
  // A new copy of the pool's view is taken after the call; key 0 of the zero account still holds
  // the zero word there.
  auto view = n.pool->CopyView();
  EXPECT_EQ(view->Cache->GetStorage(common::Word256(), common::LeftPadWord256(Bytes{0})),
            common::Word256());
  EXPECT_EQ(n.consensus->GetState()->GetAccount(Bytes(20, 0)), nullptr);

  // An endless loop (JUMPDEST, PUSH1 0, JUMP) ends when its gas is spent. Its millions of
  // trace lines go nowhere.
  FILE* devnull = std::fopen("/dev/null", "w");
  FILE* old = vm::TraceOutput();
  vm::SetTraceOutput(devnull);
  // The jump goes back to offset 0 each time, so only the gas limit of 10000000 can end it.
  auto loop = tx.CallCode(Bytes{0x5B, 0x60, 0x00, 0x56}, {});
  // The old output is put back before the file is closed, so tracing never points at a closed
  // file.
  vm::SetTraceOutput(old);
  std::fclose(devnull);
  EXPECT_EQ(loop.err, vm::ErrInsufficientGas);
}

TEST(PipeTransactorTest, AtMostTwoSimulationsAtOnce) {
  // Declared before the object that installs it, so the clock outlives its use.
  common::FakeClock clock;
  common::ScopedClock scoped(&clock);
  detail::simulationSlots slots;
  ASSERT_TRUE(slots.acquire());
  ASSERT_TRUE(slots.acquire());
  // -1 means no answer yet, 0 refused and 1 acquired. It is atomic because two threads touch it.
  std::atomic<int> third{-1};
  std::thread t([&] { third = slots.acquire() ? 1 : 0; });
  while (clock.Waiters() == 0) std::this_thread::yield();
  // A counted waiter means the thread is already inside its wait, so -1 is not just a thread that
  // has yet to start.
  EXPECT_EQ(third.load(), -1);  // waiting for a slot
  // The third caller takes the freed slot and keeps it, so both slots are taken again for the
  // second half.
  slots.release();
  t.join();
  EXPECT_EQ(third.load(), 1);
  // With both slots taken, a call gives up after its wait.
  std::thread u([&] { third = slots.acquire() ? 1 : 0; });
  while (clock.Waiters() == 0) std::this_thread::yield();
  // The clock moves only once u is waiting. A deadline computed after the jump would not be
  // reached, and join would hang.
  clock.Advance(std::chrono::seconds(10));
  u.join();
  EXPECT_EQ(third.load(), 0);
}

// Follows Transact from its refusals to the pooled transaction. The calls print address and
// sequence to standard output, so they are mostly wrapped in captureStdout and their result leaves
// through r.
TEST(PipeTransactorTest, TransactBuildsSignsAndBroadcasts) {
  TestNode n;
  auto p = NewPipe(n.Parts());
  auto& txs = p->Transactor();
  std::string out;
  Result<Receipt> r;
  out = captureStdout([&] { r = txs.Transact(Bytes(64, 1), Bytes(19, 1), {}, 10, 1); });
  EXPECT_EQ(r.err.Message(), "Address is not of the right length: 19\n");
  // The address is printed before its length is checked, so it appears for a refused call as well.
  EXPECT_EQ(out, "ADDRESS: [1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1]\n");
  EXPECT_EQ(txs.Transact(Bytes(32, 1), Bytes(20, 1), {}, 10, 1).err.Message(),
            "Private key is not of the right length: 32\n");

  // An account that has never been used builds sequence 1 (and cannot pay: refused).
  out = captureStdout([&] { r = txs.Transact(Bytes(64, 40), {}, {}, 10, 1); });
  EXPECT_NE(out.find("ADDRESS: []\nNONCE: 1\n"), std::string::npos) << out;
  EXPECT_NE(r.err.Message().find("Error broadcasting transaction: "), std::string::npos);

  // Account 1 creates a contract, then calls one: the second sequence is the one the pool's
  // view holds plus 1 (a creation takes two: the input's and the new contract's nonce).
  out = captureStdout([&] { r = txs.Transact(Bytes(64, 1), {}, Bytes{0x00}, 1000, 5); });
  ASSERT_FALSE(r.err) << r.err.String();
  EXPECT_EQ(r.value.CreatesContract, 1);
  // The contract's address follows from the creator and the sequence used, so it is known before
  // any block is made.
  EXPECT_EQ(r.value.ContractAddr, state::NewContractAddress(Addr(1), 1));
  out = captureStdout([&] { r = txs.Transact(Bytes(64, 1), Addr(2), Bytes{0xAA}, 77, 3); });
  ASSERT_FALSE(r.err) << r.err.String();
  // The creation used sequence 1 and left the view at 2, so the next call gets 3.
  EXPECT_NE(out.find("NONCE: 3\n"), std::string::npos) << out;
  EXPECT_EQ(r.value.CreatesContract, 0);
  EXPECT_TRUE(r.value.ContractAddr.empty());
  // The output never shows the key.
  EXPECT_EQ(out.find(common::HexUpper(Bytes(32, 1))), std::string::npos);

  auto pooled = txs.UnconfirmedTxs().value.Txs;
  // The refused attempts left nothing behind: only the creation and the call are pooled, in that
  // order.
  ASSERT_EQ(pooled.size(), 2u);
  auto* call = dynamic_cast<types::CallTx*>(pooled[1].get());
  ASSERT_NE(call, nullptr);
  // The amount is fixed by Transact; the caller chooses only gas limit and fee.
  EXPECT_EQ(call->Input->Amount, 1000u);
  EXPECT_EQ(call->GasLimit, 77u);
  EXPECT_EQ(call->Fee, 3u);
  EXPECT_EQ(call->Input->Sequence, 3u);
  // The receipt's hash is the id of the pooled transaction on this chain, so a client can find it
  // by that hash.
  EXPECT_EQ(r.value.TxHash, types::TxId(testing::kChain, *call));
}

TEST(PipeTransactorTest, SignTx) {
  TestNode n;
  auto p = NewPipe(n.Parts());
  auto& txs = p->Transactor();
  EXPECT_EQ(txs.SignTx(nullptr, {Key(1)}).err.Message(),
            "Object is not a proper transaction: <nil>\n");
  // A valid transaction, but of a kind SignTx does not sign, so it gets the same refusal as null,
  // with its own text.
  auto name = state::testing::Name({1, 10, 1}, "n", "d", 1);
  EXPECT_EQ(txs.SignTx(name, {Key(1)}).err.Message(),
            "Object is not a proper transaction: " + name->String() + "\n");
  auto send = std::make_shared<types::SendTx>();
  send->Inputs = {state::testing::MakeInput({1, 5, 1}), state::testing::MakeInput({2, 5, 1})};
  // The number after @ is the index of the bad account, counted from 0.
  EXPECT_EQ(txs.SignTx(send, {Key(1), nullptr}).err.Message(), "Invalid (empty) privAccount @1");
  // A copy, so clearing its key does not touch the object the helper returned.
  auto noKey = std::make_shared<account::PrivAccount>(*Key(2));
  noKey->PrivKey = nullptr;
  EXPECT_EQ(txs.SignTx(send, {Key(1), noKey}).err.Message(), "Invalid (empty) privAccount @1");
  EXPECT_TRUE(txs.SignTx(send, {Key(1)}).err);  // one account for two inputs
  EXPECT_EQ(send->Inputs[0]->PubKey, nullptr);  // refused before any change

  // The public key set is the one of the private key, whatever the account claims.
  auto lying = std::make_shared<account::PrivAccount>(*Key(2));
  lying->PubKey = Key(3)->PubKey;
  auto signedSend = txs.SignTx(send, {Key(1), lying});
  ASSERT_FALSE(signedSend.err);
  // Computed after signing, and both signatures still verify against it, so the signed bytes do
  // not depend on the signatures themselves.
  auto signBytes = account::SignBytes(testing::kChain, *send);
  for (int i = 0; i < 2; ++i) {
    const auto& in = send->Inputs[i];
    EXPECT_EQ(in->PubKey->Address(), Addr(i + 1));
    EXPECT_TRUE(in->PubKey->VerifyBytes(signBytes, in->Signature.get()));
  }
  auto call = std::make_shared<types::CallTx>();
  EXPECT_TRUE(txs.SignTx(call, {Key(1)}).err);  // no input to sign
}

}  // namespace
}  // namespace kelvodb::pipe
