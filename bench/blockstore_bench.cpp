// Saving a committed block.
//
// BlockStore.SaveBlock of a block of about 1 MiB (eight 128 KiB calls, 257 parts) on
// LevelDB, beside its floor: one synchronous LevelDB write batch of the same keys and
// values, built beforehand. Both pay the same fsync; the difference is the store's encoding
// of its records. The store lives under $TMPDIR and is removed at exit.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/blockchain/store.h"
#include "engine/config/config.h"
#include "engine/db/level_db.h"
#include "engine/logger/log.h"
#include "engine/state/init.h"
#include "engine/types/block.h"
#include "engine/types/tx.h"

namespace {

constexpr char kChain[] = "bench";

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string base = t != nullptr && *t != '\0' ? t : "/tmp";
  std::string tmpl = base + "/blockstore_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw common::Panic("mkdtemp failed");
  return tmpl;
}

struct Dir {
  std::string path = tempDir();
  ~Dir() { std::filesystem::remove_all(path); }
};

void setUpProcess() {
  static bool done = [] {
    state::Init();
    auto c = std::make_shared<config::MapConfig>();
    c->Set("chain_id", std::string(kChain));
    config::ApplyConfig(c);
    logger::Root().SetHandler(nullptr);
    return true;
  }();
  (void)done;
}

// A block of about 1 MiB at height h: eight calls carrying 128 KiB of data each.
std::shared_ptr<types::Block> makeBlock(uint64_t h) {
  auto b = std::make_shared<types::Block>();
  b->Header = std::make_shared<types::Header>();
  b->Header->ChainID = kChain;
  b->Header->Height = h;
  b->Header->Time = common::Time::FromUnixNano(static_cast<int64_t>(h) * 1000000000);
  b->Header->StateHash = common::Bytes(20, 0x5A);
  b->Validation = std::make_shared<types::Validation>();
  b->Validation->Commits.resize(4);
  b->Data = std::make_shared<types::Data>();
  for (int i = 0; i < 8; ++i) {
    auto tx = std::make_shared<types::CallTx>();
    tx->Input = std::make_shared<types::TxInput>();
    tx->Input->Address = common::Bytes(20, static_cast<uint8_t>(i));
    tx->Input->Amount = 1000;
    tx->Input->Sequence = h;
    tx->Input->Signature = std::make_shared<account::SignatureEd25519>(common::Bytes(64, 1));
    tx->Address = common::Bytes(20, 0xC0);
    tx->GasLimit = 1000;
    tx->Data = common::Bytes(128 * 1024, static_cast<uint8_t>(h + i));
    b->Data->Txs.push_back(tx);
  }
  b->Header->NumTxs = b->Data->Txs.size();
  return b;
}

// Saves blocks of about 1 MiB one height after another. With writeAhead, first the records a
// validator writes before its commit vote (SaveBlockParts), as a batch of its own.
template <bool writeAhead>
void saveBlocks(benchmark::State& st) {
  setUpProcess();
  Dir dir;
  common::Error err;
  auto ldb = db::NewLevelDB(dir.path + "/blockstore.db", err);
  if (err) {
    st.SkipWithError(err.Message().c_str());
    return;
  }
  blockchain::BlockStore bs(ldb);
  types::Validation seen;
  seen.Commits.resize(4);
  int64_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto block = makeBlock(bs.Height() + 1);
    auto parts = block->MakePartSet();
    bytes += static_cast<int64_t>(binary::BinaryBytes(*block).size());
    st.ResumeTiming();
    if constexpr (writeAhead) bs.SaveBlockParts(*block, *parts);
    bs.SaveBlock(*block, *parts, seen);
  }
  st.SetBytesProcessed(bytes);
  ldb->Close();
}

void BM_BlockStoreSaveBlock_1MiB(benchmark::State& st) { saveBlocks<false>(st); }
BENCHMARK(BM_BlockStoreSaveBlock_1MiB)->UseRealTime();

// What a validator's store writes per block: the records before its commit vote
// (SaveBlockParts), then the seen validation and height at the commit (SaveBlock), two
// synchronous batches.
void BM_BlockStoreWriteAheadThenSave_1MiB(benchmark::State& st) { saveBlocks<true>(st); }
BENCHMARK(BM_BlockStoreWriteAheadThenSave_1MiB)->UseRealTime();

// The floor: the same records, already encoded, in one synchronous batch.
void BM_LevelDBSyncBatch_1MiB(benchmark::State& st) {
  setUpProcess();
  Dir dir;
  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.compression = leveldb::kSnappyCompression;
  opts.block_size = 4096;
  opts.write_buffer_size = 4 << 20;
  opts.max_open_files = 500;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(opts, dir.path + "/floor.db", &raw);
  if (!s.ok()) {
    st.SkipWithError(s.ToString().c_str());
    return;
  }
  std::unique_ptr<leveldb::DB> ldb(raw);
  leveldb::WriteOptions sync;
  sync.sync = true;
  types::Validation seen;
  seen.Commits.resize(4);
  uint64_t h = 0;
  int64_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    ++h;
    auto block = makeBlock(h);
    auto parts = block->MakePartSet();
    leveldb::WriteBatch batch;
    auto put = [&](const common::Bytes& k, const common::Bytes& v) {
      batch.Put(leveldb::Slice(reinterpret_cast<const char*>(k.data()), k.size()),
                leveldb::Slice(reinterpret_cast<const char*>(v.data()), v.size()));
    };
    put(blockchain::calcBlockMetaKey(h),
        binary::BinaryBytes(*types::NewBlockMeta(*block, parts.get())));
    for (uint64_t i = 0; i < parts->Total(); ++i) {
      put(blockchain::calcBlockPartKey(h, i), binary::BinaryBytes(*parts->GetPart(i)));
    }
    put(blockchain::calcBlockValidationKey(h), binary::BinaryBytes(*block->Validation));
    put(blockchain::calcSeenValidationKey(h), binary::BinaryBytes(seen));
    put(common::ToBytes(blockchain::blockStoreKey), blockchain::BlockStoreStateJSON{h}.Bytes());
    bytes += static_cast<int64_t>(binary::BinaryBytes(*block).size());
    st.ResumeTiming();
    s = ldb->Write(sync, &batch);
    if (!s.ok()) {
      st.SkipWithError(s.ToString().c_str());
      break;
    }
  }
  st.SetBytesProcessed(bytes);
}
BENCHMARK(BM_LevelDBSyncBatch_1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
