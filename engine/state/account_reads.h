// The accounts a block's transactions name, read from the state before the block in one pass.
//
// On one thread, block execution would otherwise walk the accounts tree once per account,
// each walk waiting on its nodes one after another. Read together, the walks overlap their
// memory accesses (merkle/iavl_batch.h). The tree does not change while the transactions run
// (their changes gather in the block cache until Sync), so the apply's reads of the state take
// these records instead, until the tree is about to change.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/account/account.h"
#include "engine/common/bytes.h"
#include "engine/state/state.h"
#include "engine/types/block.h"

namespace state {

class AccountReads {
 public:
  // Reads, from s as it stands, every account named as an input, an output or a callee by a
  // transaction of block (whose data is present). REQUIRES: block outlives this object.
  AccountReads(const State& s, const types::Block& block);
  ~AccountReads();
  AccountReads(const AccountReads&) = delete;
  AccountReads& operator=(const AccountReads&) = delete;

  // The record stored at address when read (null: no such account); empty when the address
  // was not read, when s is not the state read, and once the accounts tree is changing.
  std::optional<std::shared_ptr<account::Account>> Get(const State& s,
                                                       common::ByteSpan address) const;
  // Tells the reads that s's accounts tree is about to change.
  void AccountsChanging(const State& s);

  size_t Size() const;

  // Kept from block to block on each thread: large allocations cost more than their size,
  // since each one makes the allocator tidy up what the last block freed.
  struct Buffers;

 private:
  const State* state_;
  bool valid_ = true;
  std::unique_ptr<Buffers> b_;
};

// Makes this thread's reads of block execution go through reads while the object lives.
class ScopedAccountReads {
 public:
  explicit ScopedAccountReads(AccountReads* reads);
  ~ScopedAccountReads();
  ScopedAccountReads(const ScopedAccountReads&) = delete;
  ScopedAccountReads& operator=(const ScopedAccountReads&) = delete;

 private:
  AccountReads* previous_;
};

namespace detail {
// Get and AccountsChanging of the reads this thread's block execution set, if any.
std::optional<std::shared_ptr<account::Account>> readListed(const State& s,
                                                            common::ByteSpan address);
void listedChanging(const State& s);
}  // namespace detail

}  // namespace state
