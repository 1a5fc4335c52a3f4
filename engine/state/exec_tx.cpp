/*
 * Applies one transaction to the ledger. ExecTx picks the routine for the transaction's concrete
 * type; sends, calls and name registrations are worked out here, while the four validator kinds
 * are passed on. The three routines share one shape: load the accounts through the block cache,
 * check signatures and amounts, then write the changed accounts back, so the order of checks
 * decides which error comes out. A contract runs inside a second cache laid over the block cache,
 * and its effects reach the block cache only through Sync. CallEvents listens to the machine
 * during that run and turns its calls into events.
 */
#include "engine/state/exec_tx.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "engine/account/signable.h"
#include "engine/common/bytes.h"
#include "engine/state/init.h"
#include "engine/state/inputs_outputs.h"
#include "engine/state/tx_cache.h"
#include "engine/state/validator_tx.h"
#include "engine/types/events.h"
#include "engine/types/names.h"
#include "engine/vm/vm.h"

namespace state {

namespace {

using common::Fmt;
using common::HexUpper;

std::string accountText(const std::shared_ptr<account::Account>& acc) {
  return acc ? acc->String() : std::string("<nil>");
}

// The first kMaxLoggedBytes of b in hex, then how many bytes were left out. A contract's code
// costs its callers no gas, and the info line of every call shows it: whole, a megabyte of
// code would cost every validator two megabytes of log per call.
std::string boundedHex(common::ByteSpan b) {
  // Exactly 1024 bytes still print whole. For 1500 bytes the text is 2048 hex digits followed by
  // "...(476 bytes left out)".
  if (b.size() <= kMaxLoggedBytes) return HexUpper(b);
  return HexUpper(b.first(kMaxLoggedBytes)) + "...(" + std::to_string(b.size() - kMaxLoggedBytes) +
         " bytes left out)";
}

// A machine account in its text form with its code cut as above, or "<nil>"; formatted only
// when a record is written.
struct vmAccountText {
  // Borrowed, not owned: the account must stay alive until the log call that formats it has
  // returned.
  const vm::Account* acc;
  std::string String() const {
    if (!acc) return "<nil>";
    return "VMAccount{" + HexUpper(acc->Address.b) + " B:" + std::to_string(acc->Balance) +
           " C:" + boundedHex(acc->Code) + " N:" + std::to_string(acc->Nonce) +
           " S:" + HexUpper(acc->StorageRoot.b) + "}";
  }
};
// The same cut for a bare byte string. It holds a view, so the bytes must outlive the log call.
struct bytesText {
  common::ByteSpan b;
  std::string String() const { return boundedHex(b); }
};

// Whether a debug record of log would be written. The call path's debug lines hex-encode
// whole contracts, so they are built only when someone will read them.
bool debugOn(const logger::Logger& log) {
  // A logger without its own handler falls back to the root's; with neither, the answer is false.
  logger::HandlerPtr h = log.GetHandler();
  if (!h) h = logger::Root().GetHandler();
  return h && h->Enabled(logger::Lvl::Debug);
}

// Moves coins from many inputs to many outputs. Every total is checked before a balance changes,
// so a refusal leaves all balances as they were.
common::Error execSendTx(BlockCache& blockCache, const std::shared_ptr<types::SendTx>& tx,
                         events::Fireable* evc) {
  class State& st = blockCache.State();
  AccountMap accounts;
  if (common::Error err = getOrMakeAccounts(blockCache, tx->Inputs, tx->Outputs, accounts)) {
    return err;
  }
  // The signed bytes include the chain id, so a signature made for another chain does not match
  // here. One copy serves all inputs.
  common::Bytes signBytes = account::SignBytes(st.ChainID, *tx);
  uint64_t inTotal = 0;
  if (common::Error err = validateInputs(accounts, signBytes, tx->Inputs, inTotal)) return err;
  uint64_t outTotal = 0;
  if (common::Error err = validateOutputs(tx->Outputs, outTotal)) return err;
  // What the inputs give beyond the outputs is the fee; it leaves circulation.
  if (outTotal > inTotal) return types::ErrTxInsufficientFunds;

  adjustByInputs(accounts, tx->Inputs);
  adjustByOutputs(accounts, tx->Outputs);
  for (auto& [address, acc] : accounts) blockCache.UpdateAccount(acc);

  // Events fire after the accounts are written, one for each input and then one for each output,
  // all carrying the same transaction.
  if (evc != nullptr) {
    events::EventData data(tx);
    for (const auto& in : tx->Inputs) evc->FireEvent(types::EventStringAccInput(in->Address), data);
    for (const auto& out : tx->Outputs) {
      evc->FireEvent(types::EventStringAccOutput(out->Address), data);
    }
  }
  return common::Error();
}

// The checks a call and a name registration share, on the sender's one input: its account,
// its key, the input itself, and an amount that covers the fee.
common::Error checkSender(BlockCache& blockCache, const types::TxInput& in, uint64_t fee,
                          common::ByteSpan signBytes, std::shared_ptr<account::Account>& acc) {
  const logger::Logger& log = Log();
  // The account is handed back through acc, which callers may use only when no error is returned.
  // It is not changed in balance or sequence here; that is left to them.
  acc = blockCache.GetAccount(in.Address);
  if (!acc) {
    log.Debug(Fmt("Can't find in account %s", HexUpper(in.Address).c_str()));
    return types::ErrTxInvalidAddress;
  }
  if (common::Error err = checkInputPubKey(*acc, in)) {
    log.Debug(Fmt("Can't find pubkey for %s", HexUpper(in.Address).c_str()));
    return err;
  }
  if (common::Error err = validateInput(*acc, signBytes, in)) {
    log.Debug(
        Fmt("validateInput failed on %s: %s", HexUpper(in.Address).c_str(), err.String().c_str()));
    return err;
  }
  // Both callers compute Amount - Fee in unsigned arithmetic right after this. With amount 5 and
  // fee 8 that would wrap to a huge value, so such an input must be refused here.
  if (in.Amount < fee) {
    log.Debug(Fmt("Sender did not send enough to cover the fee %s", HexUpper(in.Address).c_str()));
    return types::ErrTxInsufficientFunds;
  }
  return common::Error();
}

// Ends in one of four ways: refused by a check, accepted without running (runCall false), refused
// for lack of code with the fee taken, or run. A run returns no error even when the contract
// fails; the failure shows only in the log and the event.
common::Error execCallTx(BlockCache& blockCache, const std::shared_ptr<types::CallTx>& tx,
                         bool runCall, events::Fireable* evc) {
  class State& st = blockCache.State();
  const logger::Logger& log = Log();
  const bool debug = debugOn(log);
  if (!tx->Input) throw common::Panic("CallTx without an input");
  const types::TxInput& in = *tx->Input;

  common::Bytes signBytes = account::SignBytes(st.ChainID, *tx);
  std::shared_ptr<account::Account> inAcc;
  if (common::Error err = checkSender(blockCache, in, tx->Fee, signBytes, inAcc)) return err;

  // An empty address asks for a new contract; otherwise it must be 20 bytes. A missing account is
  // not refused yet, because the fee must be charged first when contracts run.
  const bool createAccount = tx->Address.empty();
  std::shared_ptr<account::Account> outAcc;
  if (!createAccount) {
    if (tx->Address.size() != 20) {
      if (debug) {
        log.Debug(Fmt("Destination address is not 20 bytes %s", HexUpper(tx->Address).c_str()));
      }
      return types::ErrTxInvalidAddress;
    }
    outAcc = blockCache.GetAccount(tx->Address);
  }
  if (debug) log.Debug(Fmt("Out account: %s", accountText(outAcc).c_str()));

  const uint64_t value = in.Amount - tx->Fee;
  // Raised before the machine's copy of the account is made. The success path writes back that
  // copy and the failure paths write inAcc, so both must already carry the used sequence.
  inAcc->Sequence += 1;

  // This path returns before the test for code, so a call to an address without any is accepted
  // here and refused only when calls are run.
  if (!runCall) {
    inAcc->Balance -= value;
    // The nonce a creation consumes.
    if (createAccount) inAcc->Sequence += 1;
    blockCache.UpdateAccount(inAcc);
    return common::Error();
  }

  // A transaction may ask for any gas; the machine pays one unit per stack operation, so an
  // unbounded counter would let one looping contract stall every validator.
  uint64_t gas = std::min(tx->GasLimit, kCallGasLimit);
  // Holds everything the contract does. If Sync is not called, it is simply dropped and the block
  // cache never sees it.
  TxCache txCache(blockCache);
  std::shared_ptr<vm::Account> caller = toVMAccount(*inAcc);
  std::shared_ptr<vm::Account> callee;
  common::Bytes code;
  common::Error createErr;
  if (createAccount) {
    // A failed creation is kept in createErr instead of returned, so it takes the same road as a
    // failed contract: the fee is charged and the event fires. On success the transaction's data
    // is the code to run, and that code's output becomes the contract's.
    createErr = txCache.CreateAccountChecked(*caller, callee);
    if (!createErr) {
      if (debug) log.Debug(Fmt("Created new account %s", HexUpper(callee->Address.b).c_str()));
      code = tx->Data;
    }
  } else {
    // Returns without running anything or firing an event. The fee and the raised sequence are
    // written first, so the same signed transaction cannot be charged again.
    if (!outAcc || outAcc->Code.empty()) {
      inAcc->Balance -= tx->Fee;
      blockCache.UpdateAccount(inAcc);
      if (debug && !outAcc) {
        log.Debug(Fmt("Cannot find destination address %s. Deducting fee from caller",
                      HexUpper(tx->Address).c_str()));
      } else if (debug) {
        log.Debug(Fmt("Attempting to call an account (%s) with no code. Deducting fee from caller",
                      HexUpper(tx->Address).c_str()));
      }
      return types::ErrTxInvalidAddress;
    }
    // A call to oneself moves the value within one object: two objects for one address
    // would each be written back and the value counted twice.
    callee = outAcc == inAcc ? caller : toVMAccount(*outAcc);
    if (debug) {
      log.Debug(Fmt("Calling contract %s with code %s", HexUpper(callee->Address.b).c_str(),
                    HexUpper(callee->Code).c_str()));
    }
    code = callee->Code;
  }

  vm::CallResult ret;
  if (createErr) {
    ret.Err = createErr;
  } else {
    if (debug) log.Debug(Fmt("Code for this contract: %s", HexUpper(code).c_str()));
    // Both accounts go in before the run, so that the machine finds them by address and Sync later
    // writes them back.
    txCache.UpdateAccount(caller);
    txCache.UpdateAccount(callee);
    common::Bytes txid = account::HashSignBytes(st.ChainID, *tx);
    // Contracts see the height, hash and time of the last applied block, taken from the state so
    // that every node supplies the same values. The gas limit they read is the fixed cap, not what
    // this transaction asked for.
    vm::VM machine(txCache,
                   vm::Params{st.LastBlockHeight, rightAligned(st.LastBlockHash),
                              st.LastBlockTime.sec, kCallGasLimit},
                   caller->Address, std::move(txid));
    // Declared outside the if because the machine keeps a pointer to it during Call. The id is
    // read back from the machine since txid was moved into it.
    std::optional<CallEvents> events;
    if (evc != nullptr) {
      events.emplace(evc, machine.Origin(), machine.TxId());
      machine.SetListener(&*events);
    }
    ret = machine.Call(*caller, *callee, code, tx->Data, value, gas);
  }

  std::string exception;
  // The charge goes to inAcc, not to caller, which the run may have altered. With balance 100,
  // amount 30 and fee 5, a failed call leaves 95.
  if (ret.Err) {
    exception = ret.Err.Message();
    if (debug) log.Debug(Fmt("Error on execution: %s", exception.c_str()));
    // The contract's effects die with the transaction cache; the sender keeps the value
    // and pays the fee.
    inAcc->Balance -= tx->Fee;
    blockCache.UpdateAccount(inAcc);
  } else {
    log.Debug("Successful execution");
    // The new code must be set before Sync, which carries callee into the block cache.
    if (createAccount) callee->Code = ret.Output;
    txCache.Sync();
  }
  // callee is null here when the creation failed, and prints as "<nil>".
  log.Info("VM call complete", "caller", vmAccountText{caller.get()}, "callee",
           vmAccountText{callee.get()}, "return", bytesText{ret.Output}, "err", ret.Err);

  // Fires for success and failure alike; an empty Exception marks success.
  if (evc != nullptr) {
    auto msg = std::make_shared<types::EventMsgCallTx>();
    msg->Tx = tx;
    msg->Return = ret.Output;
    msg->Exception = exception;
    events::EventData data(std::move(msg));
    evc->FireEvent(types::EventStringAccInput(in.Address), data);
    evc->FireEvent(types::EventStringAccOutput(tx->Address), data);
  }
  return common::Error();
}

// Shared by the three branches that set an expiry, so that each refuses with the same text.
common::Error errShortRegistration() {
  return common::Errorf("Names must be registered for at least %d blocks",
                        static_cast<int>(types::MinNameRegistrationPeriod));
}

// Creates, renews, reclaims or removes a name. The sender is written last and each branch tests
// the period before touching the entry, so a refusal leaves both as they were.
common::Error execNameTx(BlockCache& blockCache, const std::shared_ptr<types::NameTx>& tx) {
  class State& st = blockCache.State();
  const logger::Logger& log = Log();
  if (!tx->Input) throw common::Panic("NameTx without an input");
  const types::TxInput& in = *tx->Input;

  common::Bytes signBytes = account::SignBytes(st.ChainID, *tx);
  std::shared_ptr<account::Account> inAcc;
  if (common::Error err = checkSender(blockCache, in, tx->Fee, signBytes, inAcc)) return err;

  if (common::Error err = tx->ValidateStrings()) {
    log.Debug(err.Message());
    return types::ErrTxInvalidString;
  }

  const uint64_t value = in.Amount - tx->Fee;
  const uint64_t costPerBlock =
      types::NameCostPerBlock * types::NameCostPerByte * tx->BaseEntryCost();
  // Whole blocks only: at 100 a block, a value of 550 buys 5 blocks, yet all 550 is taken from the
  // sender below.
  uint64_t expiresIn = value / costPerBlock;
  const uint64_t lastBlock = st.LastBlockHeight;
  log.Debug("New NameTx", "value", value, "costPerBlock", costPerBlock, "expiresIn", expiresIn,
            "lastBlock", lastBlock);

  std::shared_ptr<types::NameRegEntry> entry = blockCache.GetNameRegEntry(tx->Name);
  if (entry) {
    // An entry with Expires 100 is already expired when the last block is 100, and live when it is
    // 99. Once expired, the owner test no longer applies.
    const bool expired = entry->Expires <= lastBlock;
    if (!expired && entry->Owner != in.Address) {
      log.Debug(Fmt("Sender %s is trying to update a name (%s) for which he is not owner",
                    HexUpper(in.Address).c_str(), tx->Name.c_str()));
      return types::ErrIncorrectOwner;
    }
    // Tested before the expiry branch, so an expired entry can be removed by any sender. Zero
    // value with non-empty data is no removal: on a live entry it spends the remaining credit on
    // the new data.
    if (value == 0 && tx->Data.empty()) {
      log.Debug("Removing namereg entry", "name", entry->Name);
      blockCache.RemoveNameRegEntry(entry->Name);
    } else if (expired) {
      // A reclaimed name starts afresh: the term comes from the new value alone.
      if (expiresIn < types::MinNameRegistrationPeriod) return errShortRegistration();
      entry->Expires = lastBlock + expiresIn;
      entry->Owner = in.Address;
      log.Debug("An old namereg entry has expired and been reclaimed", "name", entry->Name,
                "expiresIn", expiresIn, "owner", common::ByteSpan(entry->Owner));
      entry->Data = tx->Data;
      blockCache.UpdateNameRegEntry(entry);
    } else {
      // The unused blocks carry over at the entry's old size. No sum here can wrap: every
      // credit was paid out of circulation, which holds at most 2^64 - 1 coins.
      const uint64_t oldCredit = (entry->Expires - lastBlock) * (32 + entry->Data.size());
      // With 50 blocks left and 68 bytes of data the old credit is 50 * (32 + 68) = 5000. Adding a
      // value of 1000 gives 6000, which at a new cost of 200 a block lasts 30 blocks, counted from
      // the last block and not from the old expiry.
      const uint64_t credit = oldCredit + value;
      expiresIn = credit / costPerBlock;
      if (expiresIn < types::MinNameRegistrationPeriod) return errShortRegistration();
      entry->Expires = lastBlock + expiresIn;
      log.Debug("Updated namereg entry", "name", entry->Name, "expiresIn", expiresIn, "oldCredit",
                oldCredit, "value", value, "credit", credit);
      // Replaced only now, because the old credit above depends on the size of the old data.
      entry->Data = tx->Data;
      blockCache.UpdateNameRegEntry(entry);
    }
  } else {
    if (expiresIn < types::MinNameRegistrationPeriod) return errShortRegistration();
    log.Debug("Creating namereg entry", "name", tx->Name, "expiresIn", expiresIn);
    auto created = std::make_shared<types::NameRegEntry>();
    created->Name = tx->Name;
    created->Owner = in.Address;
    created->Data = tx->Data;
    created->Expires = lastBlock + expiresIn;
    blockCache.UpdateNameRegEntry(std::move(created));
  }

  inAcc->Sequence += 1;
  inAcc->Balance -= value;
  blockCache.UpdateAccount(inAcc);
  return common::Error();
}

}  // namespace

// Machine addresses are wider words whose last 20 bytes are the account address, hence the Postfix
// calls. The input is only a view, so it is copied into the event, which may be kept after the
// call ends.
void CallEvents::OnCall(const vm::Account& caller, const vm::Account& callee,
                        common::ByteSpan input, uint64_t value, uint64_t gas,
                        const vm::CallResult& result) {
  auto data = std::make_shared<types::CallData>();
  data->Caller = caller.Address.Postfix(20);
  data->Callee = callee.Address.Postfix(20);
  data->Data.assign(input.begin(), input.end());
  data->Value = value;
  data->Gas = gas;
  auto msg = std::make_shared<types::EventMsgCall>();
  msg->CallData = std::move(data);
  msg->Origin = origin_;
  msg->TxId = txid_;
  msg->Return = result.Output;
  msg->Exception = result.Err ? result.Err.Message() : std::string();
  evc_->FireEvent(types::EventStringAccReceive(callee.Address.Postfix(20)),
                  events::EventData(std::move(msg)));
}

// The casts to a derived pointer keep sharing ownership, so events can hold the transaction. Only
// a call heeds runCall; the other kinds are applied in full either way. A name registration gets
// no evc and fires nothing.
common::Error ExecTx(BlockCache& blockCache, const std::shared_ptr<types::Tx>& tx, bool runCall,
                     events::Fireable* evc) {
  types::Tx* raw = tx.get();
  if (dynamic_cast<types::SendTx*>(raw)) {
    return execSendTx(blockCache, std::static_pointer_cast<types::SendTx>(tx), evc);
  }
  if (dynamic_cast<types::CallTx*>(raw)) {
    return execCallTx(blockCache, std::static_pointer_cast<types::CallTx>(tx), runCall, evc);
  }
  if (dynamic_cast<types::NameTx*>(raw)) {
    return execNameTx(blockCache, std::static_pointer_cast<types::NameTx>(tx));
  }
  if (dynamic_cast<types::BondTx*>(raw)) {
    return execBondTx(blockCache, std::static_pointer_cast<types::BondTx>(tx), evc);
  }
  if (dynamic_cast<types::UnbondTx*>(raw)) {
    return execUnbondTx(blockCache, std::static_pointer_cast<types::UnbondTx>(tx), evc);
  }
  if (dynamic_cast<types::RebondTx*>(raw)) {
    return execRebondTx(blockCache, std::static_pointer_cast<types::RebondTx>(tx), evc);
  }
  if (dynamic_cast<types::DupeoutTx*>(raw)) {
    return execDupeoutTx(blockCache, std::static_pointer_cast<types::DupeoutTx>(tx), evc);
  }
  // A null transaction also ends here, since every cast of a null pointer yields null.
  throw common::Panic("Unknown Tx type");
}

}  // namespace state
