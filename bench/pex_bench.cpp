// Address book intake: AddAddress of 10,000 routable addresses into a fresh book, beside the
// physical floor measured in the same run: 40,000 bare SHA-256 over inputs of exactly the
// sizes the book hashes (each new address costs two double SHA-256: key, group of the
// address and group of the source; then key, group of the source and 8 bytes). The ratio
// of the two is what the group keys, the maps, the bucket bookkeeping and the logging
// calls (filtered out here) cost on top of the hashing.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "engine/logger/handler.h"
#include "engine/logger/logger.h"
#include "engine/p2p/pex/addrbook.h"

namespace {

constexpr int kAddresses = 10000;
constexpr int kSources = 50;

struct Inputs {
  std::vector<p2p::NetAddress> addrs, srcs;
  std::vector<size_t> sizes;  // four hash inputs per address
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs in;
    for (int i = 0; i < kAddresses; ++i) {
      in.addrs.push_back(p2p::NewNetAddressIPPort(
          common::Bytes{static_cast<uint8_t>(1 + i % 9), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i), 7},
          46656));
      in.srcs.push_back(p2p::NewNetAddressIPPort(
          common::Bytes{203, 0, 113, static_cast<uint8_t>(1 + i % kSources)}, 46656));
      const size_t key = 24;
      const size_t ga = p2p::pex::groupKey(in.addrs.back()).size();
      const size_t gs = p2p::pex::groupKey(in.srcs.back()).size();
      in.sizes.insert(in.sizes.end(), {key + ga + gs, 32, key + gs + 8, 32});
    }
    return in;
  }();
  return in;
}

void quietLog() {
  static bool done = [] {
    logger::Root().SetHandler(logger::LvlFilterHandler(
        logger::Lvl::Crit, logger::StreamHandler(stderr, logger::TerminalFormat())));
    return true;
  }();
  (void)done;
}

void BM_AddAddress10000(benchmark::State& state) {
  quietLog();
  const Inputs& in = inputs();
  for (auto _ : state) {
    state.PauseTiming();
    auto book = p2p::pex::NewAddrBook("unused-addrbook.json");
    state.ResumeTiming();
    for (int i = 0; i < kAddresses; ++i) book->AddAddress(in.addrs[i], in.srcs[i]);
    benchmark::DoNotOptimize(book->Size());
    state.PauseTiming();
    book.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAddresses);
}
BENCHMARK(BM_AddAddress10000)->Unit(benchmark::kMillisecond);

// The floor: the same 40,000 SHA-256 computations with nothing around them, the algorithm
// fetched once and one context reused.
void BM_BareSha256_40000(benchmark::State& state) {
  const Inputs& in = inputs();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<uint8_t, 128> buf;
  buf.fill(0x5A);
  std::array<uint8_t, 32> out;
  unsigned len = 0;
  for (auto _ : state) {
    for (size_t n : in.sizes) {
      EVP_DigestInit_ex2(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, buf.data(), n);
      EVP_DigestFinal_ex(ctx, out.data(), &len);
      buf[0] = out[0];  // each input depends on the last digest
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations() * kAddresses);
}
BENCHMARK(BM_BareSha256_40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
