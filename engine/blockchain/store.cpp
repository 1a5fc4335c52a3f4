/*
 * Maps blocks to records in a key-value database and back, each record under a short text key. A
 * save checks the block, gathers its records in one batch, writes the batch synchronously and only
 * then raises the atomic height that readers load. Loads fetch by key, decode with the binary
 * codec and throw Panic on an absent or undecodable record. A block has no record of its own: it
 * is rebuilt by joining the parts its meta counts. SaveBlockParts can write a block ahead of the
 * height, and a later SaveBlock reuses those records if they match.
 */
#include "engine/blockchain/store.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "engine/binary/codec.h"
#include "engine/common/error.h"

namespace blockchain {

namespace {

using common::Panicf;

// The Panicf formats use %llu, while uint64_t is unsigned long on some platforms; the cast makes
// argument and format agree.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

common::Bytes textKey(const std::string& s) { return common::Bytes(s.begin(), s.end()); }

// A reader that owns the bytes it reads.
class ownedReader final : public common::Reader {
 public:
  explicit ownedReader(common::Bytes data) : data_(std::move(data)), r_(data_) {}
  size_t Read(uint8_t* p, size_t len, common::Error& err) override { return r_.Read(p, len, err); }

 private:
  // Must stay declared before r_: members are initialised in declaration order, and r_ is built
  // over data_.
  common::Bytes data_;
  common::BytesReader r_;
};

// Decodes a whole stored value into a fresh record of type T (held by shared_ptr).
template <class T>
std::shared_ptr<T> decode(common::ByteSpan data, common::Error& err) {
  common::BytesReader r(data);
  int64_t n = 0;
  std::shared_ptr<T> out = std::make_shared<T>();
  // A failure comes back only through err, and the record may then be partly filled, so callers
  // test err before using the result.
  binary::ReadBinaryInto(out, r, n, err);
  return out;
}

}  // namespace

// Heights are not zero-padded, so "H:10" sorts before "H:7". That does no harm here because
// records are looked up by exact key, not by scanning a range.
common::Bytes calcBlockMetaKey(uint64_t height) { return textKey("H:" + std::to_string(height)); }

common::Bytes calcBlockPartKey(uint64_t height, uint64_t partIndex) {
  // The second colon keeps the numbers apart: height 1 index 23 gives "P:1:23" and height 12 index
  // 3 gives "P:12:3".
  return textKey("P:" + std::to_string(height) + ":" + std::to_string(partIndex));
}

common::Bytes calcBlockValidationKey(uint64_t height) {
  return textKey("V:" + std::to_string(height));
}

common::Bytes calcSeenValidationKey(uint64_t height) {
  return textKey("SV:" + std::to_string(height));
}

common::Bytes BlockStoreStateJSON::Bytes() const {
  return textKey("{\"Height\":" + std::to_string(Height) + "}");
}

// SaveBlock does not go through here; it puts the same bytes in its own batch so that the height
// lands together with the block.
void BlockStoreStateJSON::Save(db::DB& db) const { db.Set(db::AsBytes(blockStoreKey), Bytes()); }

BlockStoreStateJSON LoadBlockStoreStateJSON(const db::DB& db) {
  std::optional<common::Bytes> bytes = db.Get(db::AsBytes(blockStoreKey));
  BlockStoreStateJSON bsj;
  // No record means an empty store, so the first block it accepts has height 1.
  if (!bytes) return bsj;
  // Decoded as the standard JSON rules read a record into {Height uint64}: keys match
  // without regard to case, unknown keys are ignored, null leaves the field alone.
  bool ok = false;
  try {
    nlohmann::json j = nlohmann::json::parse(bytes->begin(), bytes->end());
    if (j.is_object()) {
      ok = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        std::string key = it.key();
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key != "height" || it->is_null()) continue;
        // Strings, fractions and negative numbers all fail here. So does an integer above the
        // uint64_t range, which the parser turns into a floating-point value.
        if (!it->is_number_unsigned()) {
          ok = false;
          break;
        }
        bsj.Height = it->get<uint64_t>();
      }
    } else if (j.is_null()) {
      // A bare null is a valid record that leaves Height at 0; an array, string or number at the
      // top level keeps ok false.
      ok = true;
    }
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) throw common::Panic("Could not unmarshal bytes: " + common::HexUpper(*bytes));
  return bsj;
}

BlockStore::BlockStore(db::DBPtr db) : db_(std::move(db)) {
  if (!db_) throw common::Panic("BlockStore over an absent database");
  // From here on the height is served from memory, and SaveBlock keeps it in step with the record.
  height_.store(LoadBlockStoreStateJSON(*db_).Height, std::memory_order_release);
}

std::shared_ptr<BlockStore> NewBlockStore(db::DBPtr db) {
  return std::make_shared<BlockStore>(std::move(db));
}

std::unique_ptr<common::Reader> BlockStore::GetReader(common::ByteSpan key) const {
  std::optional<common::Bytes> bytes = db_->Get(key);
  if (!bytes) return nullptr;
  return std::make_unique<ownedReader>(std::move(*bytes));
}

std::shared_ptr<types::BlockMeta> BlockStore::LoadBlockMeta(uint64_t height) const {
  std::optional<common::Bytes> bytes = db_->Get(calcBlockMetaKey(height));
  if (!bytes) Panicf("BlockMeta does not exist for height %llu", ull(height));
  common::Error err;
  auto meta = decode<types::BlockMeta>(*bytes, err);
  if (err) Panicf("Error reading block meta: %s", err.String().c_str());
  return meta;
}

std::shared_ptr<types::Part> BlockStore::LoadBlockPart(uint64_t height, uint64_t index) const {
  std::optional<common::Bytes> bytes = db_->Get(calcBlockPartKey(height, index));
  if (!bytes) {
    Panicf("BlockPart does not exist for height %llu index %llu", ull(height), ull(index));
  }
  common::Error err;
  auto part = decode<types::Part>(*bytes, err);
  if (err) Panicf("Error reading block part: %s", err.String().c_str());
  return part;
}

std::shared_ptr<types::Block> BlockStore::LoadBlock(uint64_t height) const {
  common::Bytes joined = LoadBlockBytes(height);
  common::Error err;
  auto block = decode<types::Block>(joined, err);
  if (err) Panicf("Error reading block: %s", err.String().c_str());
  return block;
}

common::Bytes BlockStore::LoadBlockBytes(uint64_t height) const {
  // Fetches the meta directly instead of through LoadBlockMeta, so that a missing height is
  // reported as a missing block.
  std::optional<common::Bytes> metaBytes = db_->Get(calcBlockMetaKey(height));
  if (!metaBytes) Panicf("Block does not exist at height %llu", ull(height));
  common::Error err;
  auto meta = decode<types::BlockMeta>(*metaBytes, err);
  if (err) Panicf("Error reading block meta: %s", err.String().c_str());
  common::Bytes joined;
  // Parts are at most kPartSize bytes each; reserving from the stored total would let a
  // damaged meta record ask for any amount.
  for (uint64_t i = 0; i < meta->Parts.Total; ++i) {
    // Index order is the byte order of the block's encoding. A missing part throws, so the caller
    // never gets a shortened block.
    auto part = LoadBlockPart(height, i);
    joined.insert(joined.end(), part->Bytes.begin(), part->Bytes.end());
  }
  return joined;
}

std::shared_ptr<types::Validation> BlockStore::LoadBlockValidation(uint64_t height) const {
  std::optional<common::Bytes> bytes = db_->Get(calcBlockValidationKey(height));
  if (!bytes) Panicf("BlockValidation does not exist for height %llu", ull(height));
  common::Error err;
  auto v = decode<types::Validation>(*bytes, err);
  if (err) Panicf("Error reading validation: %s", err.String().c_str());
  return v;
}

std::shared_ptr<types::Validation> BlockStore::LoadSeenValidation(uint64_t height) const {
  std::optional<common::Bytes> bytes = db_->Get(calcSeenValidationKey(height));
  if (!bytes) Panicf("SeenValidation does not exist for height %llu", ull(height));
  common::Error err;
  auto v = decode<types::Validation>(*bytes, err);
  if (err) Panicf("Error reading validation: %s", err.String().c_str());
  return v;
}

void BlockStore::checkSave(const types::Block& block, const types::PartSet& blockParts) const {
  if (!block.Header) throw common::Panic("BlockStore can only save blocks with a header");
  const uint64_t height = block.Header->Height;
  // With Height() at 2 only height 3 passes, so a committed block is not overwritten and no gap
  // can form.
  if (height != Height() + 1) {
    Panicf("BlockStore can only save contiguous blocks. Wanted %llu, got %llu", ull(Height() + 1),
           ull(height));
  }
  if (!blockParts.IsComplete()) {
    throw common::Panic("BlockStore can only save complete block part sets");
  }
}

void BlockStore::saveBlockPart(db::Batch& batch, uint64_t height, uint64_t index,
                               const types::Part& part) const {
  // Holds during a save only because height_ is raised after the batch is written; raising it
  // earlier would make each part fail here.
  if (height != Height() + 1) {
    Panicf("BlockStore can only save contiguous blocks. Wanted %llu, got %llu", ull(Height() + 1),
           ull(height));
  }
  batch.Set(calcBlockPartKey(height, index), binary::BinaryBytes(part));
}

void BlockStore::putBlockRecords(db::Batch& batch, uint64_t h, const types::Block& block,
                                 const types::PartSet& blockParts) const {
  // Parts that a different block left at this height beyond this block's count would sit
  // there unreferenced; remove them in the same batch.
  if (std::optional<common::Bytes> old = db_->Get(calcBlockMetaKey(h))) {
    common::Error err;
    auto oldMeta = decode<types::BlockMeta>(*old, err);
    // An old meta that does not decode gives no part count, so nothing is deleted and the save
    // goes on to replace it.
    if (!err) {
      // If the old block had 3 parts and this one has 1, indices 1 and 2 are deleted. With as many
      // parts or more, the loop does not run.
      for (uint64_t i = blockParts.Total(); i < oldMeta->Parts.Total; ++i) {
        batch.Delete(calcBlockPartKey(h, i));
      }
    }
  }
  auto meta = types::NewBlockMeta(block, &blockParts);
  batch.Set(calcBlockMetaKey(h), binary::BinaryBytes(*meta));
  for (uint64_t i = 0; i < blockParts.Total(); ++i) {
    auto part = blockParts.GetPart(i);
    if (!part) throw common::Panic("BlockStore can only save complete block part sets");
    saveBlockPart(batch, h, i, *part);
  }
  // A block without a validation still gets a record, because LoadBlockValidation and
  // hasBlockRecords both treat a missing one as absent data.
  const types::Validation empty;
  batch.Set(calcBlockValidationKey(h),
            binary::BinaryBytes(block.Validation ? *block.Validation : empty));
}

bool BlockStore::hasBlockRecords(uint64_t h, const types::Block& block,
                                 const types::PartSet& blockParts) const {
  std::optional<common::Bytes> stored = db_->Get(calcBlockMetaKey(h));
  if (!stored) return false;
  common::Error err;
  auto meta = decode<types::BlockMeta>(*stored, err);
  // A damaged or different meta counts as "not there", which makes SaveBlock write the block anew.
  // The err test comes first so that meta is not read after a failed decode.
  if (err || meta->Hash != block.Hash() || !meta->Parts.Equals(blockParts.Header())) return false;
  // Written together by SaveBlockParts; a store written record by record may hold the meta
  // without all of the rest.
  if (!db_->Get(calcBlockValidationKey(h))) return false;
  for (uint64_t i = 0; i < blockParts.Total(); ++i) {
    if (!db_->Get(calcBlockPartKey(h, i))) return false;
  }
  return true;
}

void BlockStore::SaveBlock(const types::Block& block, const types::PartSet& blockParts,
                           const types::Validation& seenValidation) {
  checkSave(block, blockParts);
  const uint64_t h = block.Header->Height;
  std::unique_ptr<db::Batch> batch = db_->NewBatch();
  // The block's records are usually on disk already (written before the commit vote was
  // signed): then only the seen validation and the height remain.
  if (!hasBlockRecords(h, block, blockParts)) putBlockRecords(*batch, h, block, blockParts);
  // Needed on both paths, since SaveBlockParts has no seen validation to store.
  batch->Set(calcSeenValidationKey(h), binary::BinaryBytes(seenValidation));
  batch->Set(db::AsBytes(blockStoreKey), BlockStoreStateJSON{h}.Bytes());
  batch->WriteSync();
  // The release store pairs with the acquire load in Height(). If WriteSync throws, this line is
  // not reached and the height stays as it was.
  height_.store(h, std::memory_order_release);
}

void BlockStore::SaveBlockParts(const types::Block& block, const types::PartSet& blockParts) {
  checkSave(block, blockParts);
  const uint64_t h = block.Header->Height;
  std::unique_ptr<db::Batch> batch = db_->NewBatch();
  putBlockRecords(*batch, h, block, blockParts);
  // height_ is left alone, so a later SaveBlock still expects this same height.
  batch->WriteSync();
}

StoredBlock BlockStore::LoadPendingBlock() const {
  const uint64_t h = Height() + 1;
  StoredBlock out;
  // Probes first because LoadBlockMeta would throw, and having no pending block is a normal
  // result.
  if (!db_->Get(calcBlockMetaKey(h))) return out;
  out.Meta = LoadBlockMeta(h);
  auto [parts, err] = types::NewPartSetFromHeader(out.Meta->Parts);
  if (err) Panicf("Error reading block meta: %s", err.String().c_str());
  for (uint64_t i = 0; i < out.Meta->Parts.Total; ++i) {
    // Each part is added to a set built from the meta's parts header, so a part that does not
    // belong to it is reported as an error.
    auto [added, addErr] = parts->AddPart(LoadBlockPart(h, i));
    if (addErr) Panicf("Error reading block part: %s", addErr.String().c_str());
  }
  if (!parts->IsComplete()) {
    Panicf("Error reading block part: %llu of %llu parts", ull(parts->Count()),
           ull(parts->Total()));
  }
  out.Parts = parts;
  out.Block = LoadBlock(h);
  // The parts were matched against the parts header only; this ties the decoded block to the block
  // hash in the meta as well.
  if (!out.Block->HashesTo(out.Meta->Hash)) {
    Panicf("Error reading block: the block at height %llu does not match its meta", ull(h));
  }
  return out;
}

}  // namespace blockchain
