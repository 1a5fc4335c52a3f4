// The signatures of a block, checked ahead on several threads while the block is applied.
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
// The helpers read the state's accounts tree (reads of a tree may run on several threads:
// merkle/iavl_node.h) and nothing the apply changes: what they need of the transactions and
// validator sets is copied when the checks are made.
#pragma once

#include <cstddef>
#include <memory>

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

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // shared with the helpers' tasks, which may start late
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
// key.VerifyBytes(msg, sig), through the signature checks this thread's block execution set.
bool verifySignature(const account::PubKey& key, common::ByteSpan msg,
                     const account::Signature* sig);
}  // namespace detail

}  // namespace state
