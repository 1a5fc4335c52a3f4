// The coins a transaction takes from its inputs and gives to its outputs: gathering the
// accounts, checking the inputs and outputs, and moving the amounts.
//
// These are agreement rules: every node must reach the same verdict with the same error
// value, so each check, its order and its arithmetic (unsigned 64-bit, with the sums refused
// rather than wrapped) are fixed. Nothing here writes an account back; callers hand the
// changed accounts to their block cache (or, for a release, to the state). Internal to the
// state module: everything here is in state::detail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/account/account.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/state/state.h"
#include "engine/types/tx.h"

namespace state {

// For block_cache.h, which takes the order from here; it moves to common::BytesLess there.
using common::BytesLess;

namespace detail {

// The accounts of one transaction by address, in ascending address order. Holds the objects
// the account source handed out, so changes made through it are changes to the source's
// entries (a block cache's), still to be written back.
using AccountMap = std::map<common::Bytes, std::shared_ptr<account::Account>, common::BytesLess>;

// Fills `accounts` with the account of every input (checking its key with checkInputPubKey)
// and of every output (a new, empty account when the source has none). Errors:
// ErrTxDuplicateAddress for an address named twice (inputs and outputs together),
// ErrTxInvalidAddress for an input without an account, and checkInputPubKey's. On an error
// `accounts` is left empty. REQUIRES: no element is null (throws Panic otherwise).
common::Error getOrMakeAccounts(AccountGetter& getter, const types::TxInputs& ins,
                                const types::TxOutputs& outs, AccountMap& accounts);

// An account without a key takes the input's key, which must be present (ErrTxUnknownPubKey)
// and have the account's address (ErrTxInvalidPubKey). An account with a key ignores the
// input's. The input itself is never changed: later encodings of the transaction must be
// the bytes that were signed and hashed.
common::Error checkInputPubKey(account::Account& acc, const types::TxInput& in);

// In order: a 20-byte address (ErrTxInvalidAddress), a non-zero amount (ErrTxInvalidAmount),
// the account's key verifies the signature over signBytes (ErrTxInvalidSignature), the
// sequence is the account's + 1 (ErrTxInvalidSequence), the balance covers the amount
// (ErrTxInsufficientFunds). REQUIRES: acc has a public key (throws Panic otherwise).
common::Error validateInput(const account::Account& acc, common::ByteSpan signBytes,
                            const types::TxInput& in);

// validateInput for each input in order, then adds its amount to `total`; an addition past
// 2^64 - 1 is ErrTxInvalidAmount. `total` is the sum when no error is returned.
// REQUIRES: every input's account is in `accounts` (throws Panic otherwise).
common::Error validateInputs(const AccountMap& accounts, common::ByteSpan signBytes,
                             const types::TxInputs& ins, uint64_t& total);

// For each output in order: a 20-byte address (ErrTxInvalidAddress), a non-zero amount
// (ErrTxInvalidAmount), and a sum that stays below 2^64 (ErrTxInvalidAmount). `total` is the
// sum, or 0 on an error.
common::Error validateOutputs(const types::TxOutputs& outs, uint64_t& total);

// Takes each input's amount from its account and advances the account's sequence by one.
// REQUIRES: the inputs were validated against these accounts (throws Panic when an account
// is missing or short of funds).
void adjustByInputs(AccountMap& accounts, const types::TxInputs& ins);

// Adds each output's amount to its account. REQUIRES: every output's account is in
// `accounts` (throws Panic otherwise).
void adjustByOutputs(AccountMap& accounts, const types::TxOutputs& outs);

}  // namespace detail

// Unqualified names for exec_tx.cpp; they go once it names detail:: itself.
using detail::AccountMap;
using detail::adjustByInputs;
using detail::adjustByOutputs;
using detail::checkInputPubKey;
using detail::getOrMakeAccounts;
using detail::validateInput;
using detail::validateInputs;
using detail::validateOutputs;

}  // namespace state
