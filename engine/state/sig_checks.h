// The signatures of a block, checked ahead on several threads while the block is applied,
// and the accounts its transactions name, read ahead with them.
//
// Block execution lists every signature its checks will meet -- the previous block's commits
// and each signed part of each transaction -- with the key and sign bytes it expects them to
// be checked against, taken from the state before the block. Helper threads verify them in
// block order while the block's thread applies it as before; where the apply checks a
// signature, it takes the result made ahead when that result is for exactly the same key,
// bytes and signature, and verifies inline otherwise (an account whose key an earlier
// transaction of the block set, a signature nobody listed, a check not started yet). A check
// is a pure function of those three byte strings, so the apply reaches the same verdict at
// the same transaction whatever the helpers did; each signature is verified once.
//
// The helpers also read, from the state's accounts tree, each account a transaction names as
// input, output or callee. The tree does not change while the transactions run (their
// changes gather in the block cache, which writes them back only afterwards), so the apply's
// own reads of the state take those records instead of walking the tree again, until the tree
// is about to change.
//
// The helpers read the state's accounts tree (reads of a tree may run on several threads:
// merkle/iavl_node.h) and nothing the apply changes: what they need of the transactions and
// validator sets is copied when the checks are made.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/account/keys.h"
#include "engine/common/bytes.h"
#include "engine/state/state.h"
#include "engine/types/block.h"

namespace state {

class SignatureChecks {
 public:
  // Lists the checks of block, whose validation and data are present, against s as it
  // stands before the block. REQUIRES: s and block outlive Finish.
  SignatureChecks(State& s, const types::Block& block);
  // Finish.
  ~SignatureChecks();
  SignatureChecks(const SignatureChecks&) = delete;
  SignatureChecks& operator=(const SignatureChecks&) = delete;

  // Hands the checks to `helpers` threads of the shared pool.
  void Start(size_t helpers);
  // Stops handing out checks and returns once no helper reads the state or the block any
  // more. Idempotent.
  void Finish();

  // Whether sig is a valid signature of msg under key: the result made ahead for exactly
  // these bytes when there is one, else verified here. While a helper is making that result,
  // this thread makes the checks no helper has taken yet, and sleeps only when none is left.
  bool Verify(const account::PubKey& key, common::ByteSpan msg,
              const account::Signature* sig) const;

  size_t Size() const;

  // The record stored at address in s, as a helper read it ahead (null: no such account);
  // empty when no helper has, when s is not the state of these checks, and once Finish was
  // called or the accounts tree is changing.
  std::optional<std::shared_ptr<account::Account>> ReadAhead(const State& s,
                                                             common::ByteSpan address) const;
  // Tells the checks that s's accounts tree is about to change: no read ahead is handed out
  // afterwards. REQUIRES: called on the thread that applies the block.
  void AccountsChanging(const State& s) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // shared with the helpers' tasks, which may start late
  bool started_ = false;            // the pool has helpers
};

// Makes this thread's signature checks of block execution (detail::verifySignature) go
// through checks while the object lives.
class ScopedSignatureChecks {
 public:
  explicit ScopedSignatureChecks(const SignatureChecks* checks);
  ~ScopedSignatureChecks();
  ScopedSignatureChecks(const ScopedSignatureChecks&) = delete;
  ScopedSignatureChecks& operator=(const ScopedSignatureChecks&) = delete;

 private:
  const SignatureChecks* previous_;
};

// The helpers block execution uses besides its own thread: "exec_verify_threads" of the
// applied configuration minus one when it is set above 0, else the cores, at most 8, minus
// one.
size_t DefaultVerifyHelpers();

namespace detail {
// Runs every task, on this thread and up to `helpers` threads of the shared pool, and returns
// once all have run; then rethrows the first exception a task threw, if any.
void runOnHelpers(std::vector<std::function<void()>>& tasks, size_t helpers);
// key.VerifyBytes(msg, sig), through the signature checks this thread's block execution set.
bool verifySignature(const account::PubKey& key, common::ByteSpan msg,
                     const account::Signature* sig);
// ReadAhead and AccountsChanging of the checks this thread's block execution set, if any.
std::optional<std::shared_ptr<account::Account>> readAhead(const State& s,
                                                           common::ByteSpan address);
void accountsChanging(const State& s);
}  // namespace detail

}  // namespace state
