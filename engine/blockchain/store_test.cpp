/*
 * Exercises the block store over two databases: a plain in-memory one, and CrashDB, which drops
 * unsynced writes on demand and counts syncs, keys and value bytes. makeBlock and seen build their
 * results from their arguments alone, so a test can make the expected block again for comparison.
 * fill appends consecutive heights through SaveBlock. The tests cover key and height-record text,
 * round trips, panics, checks made before writing, crash recovery, records written ahead of the
 * height, and a reader running beside the saver.
 */
#include "engine/blockchain/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/binary/codec.h"
#include "engine/db/mem_db.h"
#include "engine/state/exec_test_util.h"

namespace blockchain {
namespace {

using common::Bytes;

// Returns the message of a thrown Panic, or a marker that matches no expected text, so a call that
// fails to throw shows up as a mismatch. Exceptions of other types pass through.
std::string panicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const common::Panic& p) {
    return p.what();
  }
  return "(no panic)";
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A store that loses, at Crash(), every write not yet made durable by a synchronous write:
// what a power cut does to LevelDB's unsynced log.
class CrashDB final : public db::DB {
 public:
  void Close() override {}
  // An absent value stands for a deletion throughout this class; a present one is a set.
  void Delete(common::ByteSpan key) override { apply(key, std::nullopt, false); }
  void DeleteSync(common::ByteSpan key) override { apply(key, std::nullopt, true); }
  std::optional<Bytes> Get(common::ByteSpan key) const override {
    std::scoped_lock lock(mu_);
    // Reads the visible state, so unsynced writes can be seen until Crash() takes them away.
    auto it = visible_.find(std::string(common::AsStringView(key)));
    if (it == visible_.end()) return std::nullopt;
    return it->second;
  }
  void Print() const override {}
  void Set(common::ByteSpan key, common::ByteSpan value) override {
    apply(key, Bytes(value.begin(), value.end()), false);
  }
  void SetSync(common::ByteSpan key, common::ByteSpan value) override {
    apply(key, Bytes(value.begin(), value.end()), true);
  }
  // The batch keeps a reference to this database and must not outlive it.
  std::unique_ptr<db::Batch> NewBatch() override { return std::make_unique<batch>(*this); }

  void Crash() {
    std::scoped_lock lock(mu_);
    // Goes back to the snapshot of the last synchronous write. The object stays usable, so opening
    // a new BlockStore over it plays the part of a restart.
    visible_ = durable_;
  }
  size_t Syncs() const {
    std::scoped_lock lock(mu_);
    return syncs_;
  }
  size_t Keys() const {
    std::scoped_lock lock(mu_);
    return visible_.size();
  }
  // Bytes of values written so far.
  size_t Written() const {
    std::scoped_lock lock(mu_);
    return written_;
  }

 private:
  using Op = std::pair<std::string, std::optional<Bytes>>;
  // Collects operations in order and touches the database only at Write or WriteSync; a batch
  // dropped before that changes nothing.
  class batch final : public db::Batch {
   public:
    explicit batch(CrashDB& db) : db_(db) {}
    void Set(common::ByteSpan key, common::ByteSpan value) override {
      ops_.emplace_back(std::string(common::AsStringView(key)), Bytes(value.begin(), value.end()));
    }
    void Delete(common::ByteSpan key) override {
      ops_.emplace_back(std::string(common::AsStringView(key)), std::nullopt);
    }
    void Write() override { db_.applyAll(ops_, false); }
    void WriteSync() override { db_.applyAll(ops_, true); }

   private:
    CrashDB& db_;
    std::vector<Op> ops_;
  };

  void apply(common::ByteSpan key, std::optional<Bytes> value, bool sync) {
    // Wraps a single operation as a batch of one, so that both kinds of write share the same
    // durability rules.
    std::vector<Op> ops{{std::string(common::AsStringView(key)), std::move(value)}};
    applyAll(ops, sync);
  }
  void applyAll(std::vector<Op>& ops, bool sync) {
    // Held for the whole batch, so no Get can run between two of its operations.
    std::scoped_lock lock(mu_);
    // Applied in the order given, so the last operation on a key wins.
    for (auto& [k, v] : ops) {
      if (v) {
        written_ += v->size();
        visible_[k] = *v;
      } else {
        visible_.erase(k);
      }
    }
    // Empties the caller's list, so writing the same batch object again does not repeat its
    // operations.
    ops.clear();
    // A synchronous write makes everything logged before it durable too.
    if (sync) {
      durable_ = visible_;
      ++syncs_;
    }
  }

  // Mutable because the const readers lock it too.
  mutable std::mutex mu_;
  std::map<std::string, Bytes> visible_, durable_;
  size_t syncs_ = 0;
  size_t written_ = 0;
};

class BlockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { state::testing::Setup(); }

  // A block at height h whose data holds a call with `dataBytes` bytes of call data (so its
  // encoding spans parts), carrying a validation of h − 1 commits.
  static std::shared_ptr<types::Block> makeBlock(uint64_t h, size_t dataBytes = 10) {
    auto b = std::make_shared<types::Block>();
    b->Header = std::make_shared<types::Header>();
    b->Header->ChainID = state::testing::kChain;
    b->Header->Height = h;
    // Height 3 gives 3,000,000,000 nanoseconds, that is three seconds after the epoch, so time
    // rises with height and does not depend on the clock.
    b->Header->Time = common::Time::FromUnixNano(static_cast<int64_t>(h) * 1'000'000'000);
    // The fill byte is the low byte of h, which differs for all the small heights used here.
    b->Header->StateHash = Bytes(20, static_cast<uint8_t>(h));
    b->Header->NumTxs = 1;
    b->Validation = std::make_shared<types::Validation>();
    types::Commit c;
    c.Address = Bytes(20, 0x01);
    c.Round = h;
    c.Signature = account::SignatureEd25519(Bytes(64, static_cast<uint8_t>(h)));
    b->Validation->Commits.push_back(c);
    b->Data = std::make_shared<types::Data>();
    b->Data->Txs.push_back(state::testing::Call({1, 10, h}, Bytes(20, 0x02), 1, 100,
                                                Bytes(dataBytes, static_cast<uint8_t>(h))));
    return b;
  }
  static types::Validation seen(uint64_t h) {
    types::Validation v;
    types::Commit c;
    c.Address = Bytes(20, 0x09);
    // Offset by 100 so that it differs from the validation inside the block: at height 3 the
    // rounds are 103 and 3. A store that mixed up the two records would be noticed.
    c.Round = 100 + h;
    c.Signature = account::SignatureEd25519(Bytes(64, 0x77));
    v.Commits.push_back(c);
    return v;
  }
  // Saves blocks 1..n.
  static void fill(BlockStore& bs, uint64_t n, size_t dataBytes = 10) {
    // Starts after the current height, so it can extend a store that already has blocks and does
    // nothing when n is not above that height.
    for (uint64_t h = bs.Height() + 1; h <= n; ++h) {
      auto b = makeBlock(h, dataBytes);
      bs.SaveBlock(*b, *b->MakePartSet(), seen(h));
    }
  }
};

TEST_F(BlockStoreTest, Keys) {
  // Covers the absence of padding (7 and 10), zero, and the largest uint64_t, which would come out
  // as -1 if the conversion were signed.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {calcBlockMetaKey(7), "H:7"},
      {calcBlockMetaKey(10), "H:10"},
      {calcBlockMetaKey(0), "H:0"},
      {calcBlockPartKey(7, 0), "P:7:0"},
      {calcBlockPartKey(12, 30), "P:12:30"},
      {calcBlockValidationKey(7), "V:7"},
      {calcSeenValidationKey(7), "SV:7"},
      {calcSeenValidationKey(18446744073709551615u), "SV:18446744073709551615"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(text(key), want);
  EXPECT_EQ(text(BlockStoreStateJSON{12}.Bytes()), "{\"Height\":12}");
}

TEST_F(BlockStoreTest, HeightRecord) {
  struct Case {
    std::string stored;  // "" for absent
    uint64_t height;
    // Empty when the load must succeed. Otherwise a prefix of the message, which lets a case leave
    // out the hex tail.
    std::string panic;
  };
  // The hex is the stored text itself: "Height=4" has eight bytes and so gives sixteen digits. An
  // unknown key, a lower-case key and an empty object are all accepted.
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"{\"Height\":12}", 12, ""},
      {"{\"height\":3,\"Other\":true}", 3, ""},
      {"{}", 0, ""},
      {"{\"Height\":-1}", 0, "Could not unmarshal bytes: 7B22486569676874223A2D317D"},
      {"{\"Height\":\"4\"}", 0, "Could not unmarshal bytes: "},
      {"Height=4", 0, "Could not unmarshal bytes: 4865696768743D34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto d = db::NewMemDB();
    if (!c.stored.empty()) d->Set(db::AsBytes(blockStoreKey), db::AsBytes(c.stored));
    if (c.panic.empty()) {
      EXPECT_EQ(LoadBlockStoreStateJSON(*d).Height, c.height);
      EXPECT_EQ(NewBlockStore(d)->Height(), c.height);
    } else {
      // The panic leaves through the constructor, so a store with an unreadable height record
      // cannot be opened at all.
      EXPECT_EQ(panicText([&] { NewBlockStore(d); }).substr(0, c.panic.size()), c.panic);
    }
  }
}

TEST_F(BlockStoreTest, SaveLoadAndReopen) {
  auto d = db::NewMemDB();
  auto bs = NewBlockStore(d);
  EXPECT_EQ(bs->Height(), 0u);

  // Block 1 fits one part, block 2 needs several, block 3 again one.
  std::vector<std::shared_ptr<types::Block>> blocks;
  for (uint64_t h = 1; h <= 3; ++h) {
    auto b = makeBlock(h, h == 2 ? 9000 : 10);
    auto parts = b->MakePartSet();
    // 9000 bytes of call data take three parts, with indices 0 to 2; the part key lookups after
    // the loop rely on these counts.
    EXPECT_EQ(parts->Total(), h == 2 ? 3u : 1u);
    bs->SaveBlock(*b, *parts, seen(h));
    EXPECT_EQ(bs->Height(), h);
    blocks.push_back(b);
  }
  // Block 1 has index 0 only, while index 2 is the last part of block 2.
  EXPECT_FALSE(d->Get(calcBlockPartKey(1, 1)));
  EXPECT_TRUE(d->Get(calcBlockPartKey(2, 2)));
  EXPECT_EQ(text(*d->Get(db::AsBytes(blockStoreKey))), "{\"Height\":3}");

  // A second store over the same database has to take its height from the record, not from the
  // first store's memory.
  auto reopened = NewBlockStore(d);
  EXPECT_EQ(reopened->Height(), 3u);
  for (uint64_t h = 1; h <= 3; ++h) {
    SCOPED_TRACE(h);
    // Heights start at 1 and the vector at 0.
    const types::Block& b = *blocks[h - 1];
    auto parts = b.MakePartSet();
    // Comparing encodings covers each encoded field without naming them one by one.
    EXPECT_EQ(binary::BinaryBytes(*reopened->LoadBlock(h)), binary::BinaryBytes(b));
    auto meta = reopened->LoadBlockMeta(h);
    EXPECT_EQ(meta->Hash, b.Hash());
    EXPECT_TRUE(meta->Parts.Equals(parts->Header()));
    EXPECT_EQ(binary::BinaryBytes(*meta->Header), binary::BinaryBytes(*b.Header));
    for (uint64_t i = 0; i < parts->Total(); ++i) {
      EXPECT_EQ(binary::BinaryBytes(*reopened->LoadBlockPart(h, i)),
                binary::BinaryBytes(*parts->GetPart(i)));
    }
    // The validation inside the block and the one that proved it differ.
    EXPECT_EQ(binary::BinaryBytes(*reopened->LoadBlockValidation(h)),
              binary::BinaryBytes(*b.Validation));
    EXPECT_EQ(binary::BinaryBytes(*reopened->LoadSeenValidation(h)), binary::BinaryBytes(seen(h)));
    auto r = reopened->GetReader(calcBlockMetaKey(h));
    ASSERT_NE(r, nullptr);
    int64_t n = 0;
    common::Error err;
    // Decoding straight from the reader must give the same meta as LoadBlockMeta, which shows that
    // GetReader hands out the stored bytes unchanged.
    auto viaReader = binary::ReadBinary<std::shared_ptr<types::BlockMeta>>(*r, n, err);
    EXPECT_TRUE(err.IsNil());
    EXPECT_EQ(viaReader->Hash, b.Hash());
  }
  // Unlike the load methods, GetReader answers an absent key with null and does not throw.
  EXPECT_EQ(reopened->GetReader(calcBlockMetaKey(4)), nullptr);
  EXPECT_FALSE(reopened->LoadPendingBlock().Block);
}

TEST_F(BlockStoreTest, SaveChecksComeBeforeAnyWrite) {
  auto d = std::make_shared<CrashDB>();
  BlockStore bs(d);
  fill(bs, 2);
  // Each small block leaves four records (meta, one part, two validations); with the height record
  // that makes 9 keys for two blocks.
  const size_t keys = d->Keys();
  auto b2 = makeBlock(2), b4 = makeBlock(4), b3 = makeBlock(3, 9000);
  auto full3 = b3->MakePartSet();
  auto [partial3, err] = types::NewPartSetFromHeader(full3->Header());
  ASSERT_TRUE(err.IsNil());
  // Only the first of several parts is added, so the set has the right header but is not complete.
  partial3->AddPart(full3->GetPart(0));

  struct Case {
    std::string name;
    std::function<void()> save;
    std::string panic;
  };
  const std::vector<Case> cases = {
      {"same height again", [&] { bs.SaveBlock(*b2, *b2->MakePartSet(), seen(2)); },
       "BlockStore can only save contiguous blocks. Wanted 3, got 2"},
      {"a height skipped", [&] { bs.SaveBlock(*b4, *b4->MakePartSet(), seen(4)); },
       "BlockStore can only save contiguous blocks. Wanted 3, got 4"},
      {"incomplete parts", [&] { bs.SaveBlock(*b3, *partial3, seen(3)); },
       "BlockStore can only save complete block part sets"},
      {"pending: same height again", [&] { bs.SaveBlockParts(*b2, *b2->MakePartSet()); },
       "BlockStore can only save contiguous blocks. Wanted 3, got 2"},
      {"pending: incomplete parts", [&] { bs.SaveBlockParts(*b3, *partial3); },
       "BlockStore can only save complete block part sets"},
  };
  // One store serves all the cases: a refused save changes nothing, so each case starts from
  // height 2 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(panicText(c.save), c.panic);
    EXPECT_EQ(bs.Height(), 2u);
    EXPECT_EQ(d->Keys(), keys);
    EXPECT_FALSE(d->Get(calcBlockMetaKey(3)));
    EXPECT_FALSE(d->Get(calcBlockMetaKey(4)));
  }
}

TEST_F(BlockStoreTest, LoadAborts) {
  auto d = db::NewMemDB();
  BlockStore bs(d);
  fill(bs, 2);
  // The damaged records go straight into the database above the store's height. Loads do not
  // compare their argument with Height(), so they reach these records and fail while decoding.
  d->Set(calcBlockMetaKey(5), Bytes{0xFF, 0xFF});
  d->Set(calcBlockPartKey(6, 0), Bytes{0xFF, 0xFF});
  d->Set(calcBlockValidationKey(6), Bytes{0x05});
  d->Set(calcSeenValidationKey(6), Bytes{0x05});
  // A meta whose single part holds bytes that are no block.
  auto b7 = makeBlock(7);
  auto meta7 = types::NewBlockMeta(*b7, b7->MakePartSet().get());
  meta7->Parts.Total = 1;
  d->Set(calcBlockMetaKey(7), binary::BinaryBytes(*meta7));
  types::Part junk;
  junk.Bytes = Bytes{0x01, 0x02};
  // The part record itself decodes well. The failure comes later, when the joined bytes 01 02 are
  // read as a block, and so carries the block message and not the part one.
  d->Set(calcBlockPartKey(7, 0), binary::BinaryBytes(junk));

  struct Case {
    std::function<void()> load;
    std::string panic;  // prefix
  };
  const std::vector<Case> cases = {
      {[&] { bs.LoadBlock(0); }, "Block does not exist at height 0"},
      {[&] { bs.LoadBlock(3); }, "Block does not exist at height 3"},
      {[&] { bs.LoadBlockMeta(3); }, "BlockMeta does not exist for height 3"},
      {[&] { bs.LoadBlockPart(1, 1); }, "BlockPart does not exist for height 1 index 1"},
      {[&] { bs.LoadBlockValidation(3); }, "BlockValidation does not exist for height 3"},
      {[&] { bs.LoadSeenValidation(3); }, "SeenValidation does not exist for height 3"},
      {[&] { bs.LoadBlockMeta(5); }, "Error reading block meta: "},
      {[&] { bs.LoadBlock(5); }, "Error reading block meta: "},
      {[&] { bs.LoadBlockPart(6, 0); }, "Error reading block part: "},
      {[&] { bs.LoadBlockValidation(6); }, "Error reading validation: "},
      {[&] { bs.LoadSeenValidation(6); }, "Error reading validation: "},
      {[&] { bs.LoadBlock(7); }, "Error reading block: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.panic);
    // Only the prefix is compared, because the codec's own error text follows it.
    EXPECT_EQ(panicText(c.load).substr(0, c.panic.size()), c.panic);
  }
}

TEST_F(BlockStoreTest, SavedBlocksSurviveACrash) {
  auto d = std::make_shared<CrashDB>();
  {
    // The inner scope ends the store before the crash, so only what the database holds is carried
    // over.
    BlockStore bs(d);
    fill(bs, 3, 9000);
  }
  d->Crash();
  BlockStore after(d);
  ASSERT_EQ(after.Height(), 3u);
  for (uint64_t h = 1; h <= 3; ++h) {
    EXPECT_EQ(after.LoadBlock(h)->Hash(), makeBlock(h, 9000)->Hash());
    EXPECT_EQ(binary::BinaryBytes(*after.LoadSeenValidation(h)), binary::BinaryBytes(seen(h)));
  }
  // One synchronous write per block: meta, parts, validations and height together.
  EXPECT_EQ(d->Syncs(), 3u);
}

TEST_F(BlockStoreTest, PendingRecordsAheadOfTheHeight) {
  auto d = std::make_shared<CrashDB>();
  // Held by pointer so that the store can be replaced over the same database, as after a restart.
  auto bs = std::make_unique<BlockStore>(d);
  fill(*bs, 2);
  EXPECT_FALSE(bs->LoadPendingBlock().Block);

  // Block 3 written ahead (as before a commit vote is signed), then the process dies.
  auto b3 = makeBlock(3, 9000);
  auto parts3 = b3->MakePartSet();
  bs->SaveBlockParts(*b3, *parts3);
  EXPECT_EQ(bs->Height(), 2u);
  // The records of block 3 outlive this because SaveBlockParts wrote them synchronously.
  d->Crash();
  bs = std::make_unique<BlockStore>(d);
  EXPECT_EQ(bs->Height(), 2u);
  EXPECT_EQ(text(*d->Get(db::AsBytes(blockStoreKey))), "{\"Height\":2}");
  StoredBlock pending = bs->LoadPendingBlock();
  ASSERT_TRUE(pending.Block);
  EXPECT_EQ(pending.Block->Hash(), b3->Hash());
  EXPECT_TRUE(pending.Parts->IsComplete());
  EXPECT_TRUE(pending.Parts->HasHeader(parts3->Header()));
  EXPECT_EQ(pending.Meta->Hash, b3->Hash());
  // Writing ahead leaves out the seen validation, so this record appears only with SaveBlock.
  EXPECT_THROW(bs->LoadSeenValidation(3), common::Panic);

  // Saving that height over its pending records completes it, without writing the block again.
  const size_t written = d->Written();
  bs->SaveBlock(*pending.Block, *pending.Parts, seen(3));
  // The call data alone is 9000 bytes, so writing the block again would go far past this limit.
  // Only the seen validation and the height record are added.
  EXPECT_LT(d->Written() - written, 1024u);
  EXPECT_EQ(bs->Height(), 3u);
  EXPECT_EQ(bs->LoadBlock(3)->Hash(), b3->Hash());
  // The height is now 3, so this looks at height 4, where nothing has been written yet.
  EXPECT_FALSE(bs->LoadPendingBlock().Block);

  // A smaller block saved over the pending records of a bigger one leaves no stray parts.
  auto big = makeBlock(4, 9000);
  bs->SaveBlockParts(*big, *big->MakePartSet());
  auto small = makeBlock(4, 10);
  // The hashes differ, so the records are replaced: the big block left parts 0 to 2, the small one
  // overwrites part 0 and deletes the other two.
  bs->SaveBlock(*small, *small->MakePartSet(), seen(4));
  EXPECT_EQ(bs->LoadBlock(4)->Hash(), small->Hash());
  EXPECT_FALSE(d->Get(calcBlockPartKey(4, 1)));
  EXPECT_FALSE(d->Get(calcBlockPartKey(4, 2)));

  // A store written record by record can hold a meta ahead without all its parts: the save
  // writes the block in full.
  auto b5 = makeBlock(5, 9000);
  auto parts5 = b5->MakePartSet();
  // Only the meta and part 0 are planted. The meta matches the block, so it is the missing records
  // that make SaveBlock write it in full.
  d->Set(calcBlockMetaKey(5), binary::BinaryBytes(*types::NewBlockMeta(*b5, parts5.get())));
  d->Set(calcBlockPartKey(5, 0), binary::BinaryBytes(*parts5->GetPart(0)));
  bs->SaveBlock(*b5, *parts5, seen(5));
  EXPECT_EQ(bs->LoadBlock(5)->Hash(), b5->Hash());
  EXPECT_EQ(binary::BinaryBytes(*bs->LoadBlockValidation(5)), binary::BinaryBytes(*b5->Validation));
}

TEST_F(BlockStoreTest, ReadersSeeWholeBlocks) {
  // A reader that sees height h finds every record of h while the saver goes on.
  auto d = db::NewMemDB();
  BlockStore bs(d);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      uint64_t h = bs.Height();
      // Nothing is saved yet, so there is no block to load; try again.
      if (h == 0) continue;
      EXPECT_EQ(bs.LoadBlock(h)->Header->Height, h);
      // The seen validation is written by the same batch as the height record, so it must be there
      // as soon as h is visible.
      EXPECT_TRUE(bs.LoadSeenValidation(h));
    }
  });
  fill(bs, 30, 5000);
  done = true;
  // Joined before bs and d go out of scope, since the reader thread uses both by reference.
  reader.join();
  EXPECT_EQ(bs.Height(), 30u);
}

}  // namespace
}  // namespace blockchain
