// The transactor: simulated calls, signing and submission of transactions.
#include <array>
#include <cstdio>
#include <cstring>

#include "engine/common/clock.h"
#include "engine/common/word256.h"
#include "engine/state/block_cache.h"
#include "engine/state/tx_cache.h"
#include "engine/vm/vm.h"
#include "kelvodb/pipe/pipe_internal.h"

namespace kelvodb::pipe::detail {

namespace {

// How long a simulated call waits for a free slot before it is refused.
constexpr std::chrono::seconds kSimulationWait{10};

// Writes exactly the bytes given and adds no line end, so callers supply their own. The flush
// makes the text appear at once even when stdout is a buffered pipe.
void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Go's %v of a byte slice: the byte values in decimal, blank-separated, in brackets.
std::string decimalBytes(common::ByteSpan b) {
  std::string out = "[";
  // The blank goes before every element but the first, so bytes 1 and 255 give "[1 255]" and an
  // empty span gives "[]".
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(b[i]);
  }
  out.push_back(']');
  return out;
}

// Simulated code sees the last committed block as its current block: height, hash and time all
// come from st, not from a block still to be made. A hash shorter than a word is filled with zeros
// on the left.
vm::Params callParams(const state::State& st) {
  vm::Params p;
  p.BlockHeight = st.LastBlockHeight;
  p.BlockHash = common::LeftPadWord256(st.LastBlockHash);
  p.BlockTime = st.LastBlockTime.sec;
  p.GasLimit = kCallGasLimit;
  return p;
}

// Runs code as callee called by caller on txCache. Both accounts are recorded in the cache
// first, as transaction execution does: the machine refuses storage writes of an account the
// cache does not know ("Unknown address").
Result<pipe::Call> runCall(state::TxCache& txCache, const vm::Params& params,
                           const std::shared_ptr<vm::Account>& caller,
                           const std::shared_ptr<vm::Account>& callee, common::ByteSpan code,
                           common::ByteSpan data) {
  txCache.UpdateAccount(caller);
  // CallCode passes one object in both roles, which needs recording once.
  if (callee != caller) txCache.UpdateAccount(callee);
  vm::VM machine(txCache, params, caller->Address, common::Bytes());
  // The machine counts this down as it runs, so the gas used is the difference from the limit: a
  // limit of 1000 with 940 left would report 60. It starts from the same constant as GasLimit in
  // callParams, and the two must stay equal.
  uint64_t gas = kCallGasLimit;
  vm::CallResult ret = machine.Call(*caller, *callee, code, data, 0, gas);
  // A failed run returns an empty Call, so the caller learns neither partial output nor the gas
  // spent.
  if (ret.Err) return {{}, ret.Err};
  pipe::Call out;
  out.Return = common::HexLower(ret.Output);
  out.GasUsed = kCallGasLimit - gas;
  return {std::move(out), common::Error()};
}

// Holds one simulation slot for the length of a scope. The constructor may block until acquire
// gives up, so held() must be checked before any work is done. The destructor releases only a slot
// that was really taken; otherwise a refused call would lower busy_ and let too many simulations
// in.
class slotGuard {
 public:
  explicit slotGuard(simulationSlots& s) : s_(s), held_(s.acquire()) {}
  ~slotGuard() {
    if (held_) s_.release();
  }
  bool held() const { return held_; }

 private:
  simulationSlots& s_;
  bool held_;
};

const common::Error kTooManySimulations("Too many simulated calls at once, try again later");

}  // namespace

bool simulationSlots::acquire() {
  std::unique_lock lock(mu_);
  // The deadline is fixed once, before waiting, so wake-ups that find no free slot do not extend
  // the wait beyond kSimulationWait.
  auto deadline = common::GetClock().Now() + kSimulationWait;
  if (!common::GetClock().WaitUntil(cv_, lock, deadline, [&] { return busy_ < kMaxSimulations; })) {
    return false;
  }
  // The lock is still held from the check of busy_, so two waiters cannot both take the last slot.
  ++busy_;
  return true;
}

void simulationSlots::release() {
  {
    std::scoped_lock lock(mu_);
    --busy_;
  }
  // Notifying after the lock is dropped spares the woken thread a second wait on mu_. One slot was
  // freed, so one waiter is enough.
  cv_.notify_one();
}

transactor::transactor(std::shared_ptr<ConsensusReader> cs, std::shared_ptr<PoolAccess> pool,
                       pipe::EventEmitter* eventEmitter)
    : consensusState_(std::move(cs)), pool_(std::move(pool)), eventEmitter_(eventEmitter) {}

// Runs the code stored at address against the last committed state, with a blank account as
// caller. Writes land in the two caches stacked on the state copy and are dropped with them on
// return. Unlike CallCode, it does not consult the pool.
Result<pipe::Call> transactor::Call(common::ByteSpan address, common::ByteSpan data) {
  slotGuard slot(slots_);
  if (!slot.held()) return {{}, kTooManySimulations};
  // Read after the slot is won, so time spent waiting does not make the state older.
  std::shared_ptr<state::State> st = consensusState_->GetState();
  state::BlockCache cache(*st);
  std::shared_ptr<account::Account> acc = cache.GetAccount(address);
  if (!acc) {
    return {{}, common::Error("Account " + common::HexLower(address) + " does not exist")};
  }
  std::shared_ptr<vm::Account> callee = state::toVMAccount(*acc);
  auto caller = std::make_shared<vm::Account>();
  state::TxCache txCache(cache);
  common::Bytes code = callee->Code;
  return runCall(txCache, callParams(*st), caller, callee, code, data);
}

// Runs code supplied by the client, with no stored account behind it. Accounts come from the
// pool's view, while the block parameters still come from the committed state.
Result<pipe::Call> transactor::CallCode(common::ByteSpan code, common::ByteSpan data) {
  slotGuard slot(slots_);
  if (!slot.held()) return {{}, kTooManySimulations};
  std::shared_ptr<state::State> st = consensusState_->GetState();
  // The code sees the pool's unconfirmed effects through a private copy of its view, so the
  // pool's lock is not held while it runs and the pool's cache stays as it was.
  std::unique_ptr<mempool::MempoolView> view = pool_->CopyView();
  if (!view || !view->Cache) return {{}, common::Error("The pool's view is not available")};
  // Caller and callee are the one zero account: two objects for one address would be two
  // records of it.
  auto zero = std::make_shared<vm::Account>();
  // Built on the cache inside view, so view must stay alive until the run is over; declaring it
  // earlier ensures that.
  state::TxCache txCache(*view->Cache);
  return runCall(txCache, callParams(*st), zero, zero, code, data);
}

// Gives the transaction to the pool and describes it in a receipt. The receipt means that the pool
// accepted it, not that a block contains it.
Result<Receipt> transactor::BroadcastTx(std::shared_ptr<types::Tx> tx) {
  if (!tx) return {{}, common::Error("Error broadcasting transaction: no transaction")};
  if (common::Error err = pool_->BroadcastTx(tx)) {
    return {{}, common::Error("Error broadcasting transaction: " + err.String())};
  }
  Receipt r;
  r.TxHash = types::TxId(configString("chain_id"), *tx);
  if (const auto* call = dynamic_cast<const types::CallTx*>(tx.get())) {
    // A call with an empty target address creates a contract. Its address is derived from the
    // sender's address and sequence, so it can be reported before the transaction is executed.
    if (call->Address.empty() && call->Input) {
      r.CreatesContract = 1;
      r.ContractAddr = state::NewContractAddress(call->Input->Address, call->Input->Sequence);
    }
  }
  return {std::move(r), common::Error()};
}

Result<pipe::UnconfirmedTxs> transactor::UnconfirmedTxs() {
  // The qualified name is needed because inside this method the plain name finds the method, not
  // the record.
  pipe::UnconfirmedTxs out;
  out.Txs = pool_->ProposalTxs();
  return {std::move(out), common::Error()};
}

namespace {

// The account that signs: the key pair rebuilt from the private key, so the public key set
// on the transaction is the one the signature verifies with, whatever the caller sent as
// its public key or address.
common::Error signerOf(const std::shared_ptr<account::PrivAccount>& given, size_t index,
                       std::shared_ptr<account::PrivAccount>& out) {
  // An absent account, an absent key and a key of another type all end as a null pointer here and
  // share one error.
  const auto* key =
      given ? dynamic_cast<const account::PrivKeyEd25519*>(given->PrivKey.get()) : nullptr;
  if (key == nullptr) return common::Errorf("Invalid (empty) privAccount @%zu", index);
  // Must precede the memcpy, which always reads 64 bytes.
  if (key->bytes.size() != 64) {
    return common::Errorf("Private key of privAccount @%zu is not 64 bytes long", index);
  }
  std::array<uint8_t, 64> raw{};
  std::memcpy(raw.data(), key->bytes.data(), raw.size());
  out = account::GenPrivAccountFromKey(raw);
  std::memset(raw.data(), 0, raw.size());
  return common::Error();
}

// Surplus accounts are accepted and left unused, though SignTx has already required each of them
// to hold a valid key.
common::Error needAccounts(size_t need, size_t have) {
  if (have >= need) return common::Error();
  return common::Errorf("Not enough private accounts to sign: need %zu, got %zu", need, have);
}

// Unbond and rebond transactions hold their signature by value, while Sign returns a pointer to
// the base type. A null or differently typed signature becomes a default one.
account::SignatureEd25519 ed25519Of(const std::shared_ptr<account::Signature>& sig) {
  const auto* s = dynamic_cast<const account::SignatureEd25519*>(sig.get());
  return s != nullptr ? *s : account::SignatureEd25519();
}

}  // namespace

// Signs tx in place and returns the same object, so the caller's pointer sees the signatures too.
// Accounts are matched to inputs by position, not by address.
Result<std::shared_ptr<types::Tx>> transactor::SignTx(
    std::shared_ptr<types::Tx> tx,
    const std::vector<std::shared_ptr<account::PrivAccount>>& privAccounts) {
  if (!tx) return {nullptr, common::Error("Object is not a proper transaction: <nil>\n")};
  std::vector<std::shared_ptr<account::PrivAccount>> signers(privAccounts.size());
  for (size_t i = 0; i < privAccounts.size(); ++i) {
    if (common::Error err = signerOf(privAccounts[i], i, signers[i])) return {nullptr, err};
  }
  std::string chainID = configString("chain_id");
  common::Error err;
  if (auto* send = dynamic_cast<types::SendTx*>(tx.get())) {
    if ((err = needAccounts(send->Inputs.size(), signers.size()))) return {nullptr, err};
    // All inputs are checked before the first is signed, so an absent one does not leave the
    // transaction half signed.
    for (size_t i = 0; i < send->Inputs.size(); ++i) {
      if (!send->Inputs[i]) return {nullptr, common::Errorf("Input %zu is absent", i)};
    }
    for (size_t i = 0; i < send->Inputs.size(); ++i) {
      send->Inputs[i]->PubKey = signers[i]->PubKey;
      send->Inputs[i]->Signature = signers[i]->Sign(chainID, *send);
    }
  } else if (auto* call = dynamic_cast<types::CallTx*>(tx.get())) {
    if ((err = needAccounts(1, signers.size()))) return {nullptr, err};
    if (!call->Input) return {nullptr, common::Error("The transaction has no input to sign")};
    call->Input->PubKey = signers[0]->PubKey;
    call->Input->Signature = signers[0]->Sign(chainID, *call);
  } else if (auto* bond = dynamic_cast<types::BondTx*>(tx.get())) {
    // The first account signs the bond itself and the rest sign the inputs, shifted by one: with
    // two inputs, three accounts are needed, and signers[2] signs Inputs[1].
    if ((err = needAccounts(bond->Inputs.size() + 1, signers.size()))) return {nullptr, err};
    for (size_t i = 0; i < bond->Inputs.size(); ++i) {
      if (!bond->Inputs[i]) return {nullptr, common::Errorf("Input %zu is absent", i)};
    }
    if ((err = bond->SignBond(chainID, *signers[0]))) return {nullptr, err};
    for (size_t i = 0; i < bond->Inputs.size(); ++i) {
      bond->Inputs[i]->PubKey = signers[i + 1]->PubKey;
      bond->Inputs[i]->Signature = signers[i + 1]->Sign(chainID, *bond);
    }
  } else if (auto* unbond = dynamic_cast<types::UnbondTx*>(tx.get())) {
    if ((err = needAccounts(1, signers.size()))) return {nullptr, err};
    unbond->Signature = ed25519Of(signers[0]->Sign(chainID, *unbond));
  } else if (auto* rebond = dynamic_cast<types::RebondTx*>(tx.get())) {
    if ((err = needAccounts(1, signers.size()))) return {nullptr, err};
    rebond->Signature = ed25519Of(signers[0]->Sign(chainID, *rebond));
  } else {
    return {nullptr, common::Error("Object is not a proper transaction: " + tx->String() + "\n")};
  }
  return {std::move(tx), common::Error()};
}

// Builds, signs and submits a call transaction in one step. An empty address passes the length
// check on purpose: BroadcastTx then reports a contract creation.
Result<Receipt> transactor::Transact(common::ByteSpan privKey, common::ByteSpan address,
                                     common::ByteSpan data, uint64_t gasLimit, uint64_t fee) {
  printLine("ADDRESS: " + decimalBytes(address) + "\n");
  if (!address.empty() && address.size() != 20) {
    return {{}, common::Errorf("Address is not of the right length: %zu\n", address.size())};
  }
  if (privKey.size() != 64) {
    return {{}, common::Errorf("Private key is not of the right length: %zu\n", privKey.size())};
  }
  std::array<uint8_t, 64> raw{};
  std::memcpy(raw.data(), privKey.data(), raw.size());
  std::shared_ptr<account::PrivAccount> pa = account::GenPrivAccountFromKey(raw);
  std::memset(raw.data(), 0, raw.size());

  std::shared_ptr<account::Account> acc = pool_->GetAccount(pa->Address);
  // The next sequence follows the pool's record of the account, not the committed state's: a
  // stored 4 gives 5, and an account the pool does not know starts at 1.
  uint64_t sequence = acc ? acc->Sequence + 1 : 1;
  printLine("NONCE: " + std::to_string(sequence) + "\n");

  auto input = std::make_shared<types::TxInput>();
  input->Address = pa->Address;
  // The amount is fixed; gasLimit and fee do not alter it.
  input->Amount = 1000;
  input->Sequence = sequence;
  input->PubKey = pa->PubKey;
  auto tx = std::make_shared<types::CallTx>();
  tx->Input = input;
  tx->Address.assign(address.begin(), address.end());
  tx->GasLimit = gasLimit;
  tx->Fee = fee;
  tx->Data.assign(data.begin(), data.end());

  auto signedTx = SignTx(tx, {pa});
  if (signedTx.err) return {{}, signedTx.err};
  return BroadcastTx(signedTx.value);
}

Result<TransactionResult> transactor::TransactAsync(common::ByteSpan, common::ByteSpan,
                                                    common::ByteSpan, uint64_t, uint64_t) {
  // No client reaches this: the API offers the one-step transact only.
  return {TransactionResult{}, common::Error()};
}

}  // namespace kelvodb::pipe::detail
