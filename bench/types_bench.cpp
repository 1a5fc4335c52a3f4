// Transaction signing, verification and ids, each beside the primitive it stands on: a bare
// libsodium sign or verify of 64 bytes, and a bare RIPEMD-160 of the same number of bytes
// as the transaction's id input. Compare the pairs within one run.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "engine/account/priv_account.h"
#include "engine/binary/hash.h"
#include "engine/types/tx.h"
#include "engine/types/types_init.h"

namespace {

constexpr std::string_view kChain = "bench_chain";

struct Fixture {
  std::shared_ptr<account::PrivAccount> pa;
  types::SendTx tx;
  Fixture() {
    types::Init();
    pa = account::GenPrivAccount();
    auto in = std::make_shared<types::TxInput>();
    in->Address = pa->Address;
    in->Amount = 1000;
    in->Sequence = 1;
    in->PubKey = pa->PubKey;
    tx.Inputs.push_back(in);
    auto out = std::make_shared<types::TxOutput>();
    out->Address = common::Bytes(20, 0x14);
    out->Amount = 1000;
    tx.Outputs.push_back(out);
    in->Signature = pa->Sign(kChain, tx);
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_BareEd25519Sign64(benchmark::State& state) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char msg[64] = {1}, sig[crypto_sign_BYTES];
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareEd25519Sign64);

void BM_BareEd25519Verify64(benchmark::State& state) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char msg[64] = {1}, sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, msg, sizeof msg, sk);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(sig, msg, sizeof msg, pk));
  }
}
BENCHMARK(BM_BareEd25519Verify64);

// Sign bytes, then re-deriving the key pair from the seed, then the signature.
void BM_SendTxSign(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) benchmark::DoNotOptimize(f.pa->Sign(kChain, f.tx));
}
BENCHMARK(BM_SendTxSign);

// What execution does per input: rebuild the sign bytes, verify.
void BM_SendTxVerify(benchmark::State& state) {
  auto& f = fx();
  const auto& in = *f.tx.Inputs[0];
  for (auto _ : state) {
    common::Bytes sb = account::SignBytes(kChain, f.tx);
    if (!in.PubKey->VerifyBytes(sb, in.Signature)) state.SkipWithError("signature refused");
  }
}
BENCHMARK(BM_SendTxVerify);

void BM_SendTxSignBytes(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) benchmark::DoNotOptimize(account::SignBytes(kChain, f.tx));
}
BENCHMARK(BM_SendTxSignBytes);

void BM_BareRipemd160OfIdInput(benchmark::State& state) {
  auto& f = fx();
  common::Bytes input(account::SignBytes(kChain, f.tx).size() + 2, 0x61);
  for (auto _ : state) benchmark::DoNotOptimize(binary::Ripemd160(input));
}
BENCHMARK(BM_BareRipemd160OfIdInput);

void BM_TxId(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) benchmark::DoNotOptimize(types::TxId(kChain, f.tx));
}
BENCHMARK(BM_TxId);

}  // namespace

BENCHMARK_MAIN();
