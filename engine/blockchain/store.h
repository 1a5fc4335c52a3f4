// The block store: every committed block from height 1 up to Height(), as its meta (hash,
// header, parts header), its parts, the validation it carries and the validation that
// proved it committed, in the "blockstore" database.
//
// Keys (heights and indices in plain decimal): "H:%v" meta, "P:%v:%v" part of (height,
// index), "V:%v" the block's own validation, "SV:%v" the seen validation, and "blockStore"
// holding {"Height":N}.
//
// No lock: one thread at a time saves (fast sync, then consensus) while any number read.
// A save writes all records of the block and the height record in one synchronous batch and
// raises the in-memory height only afterwards, so a reader that sees height h finds every
// record of h, and a crash leaves either all of h or none of its height record.
//
// The records of Height() + 1 may be there without the height record (SaveBlockParts,
// written before this node signs a commit vote for that block); SaveBlock of that height
// replaces them, and LoadPendingBlock reads them back at start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/common/bytes.h"
#include "engine/common/io.h"
#include "engine/db/db.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"

namespace blockchain {

// "H:%v", "P:%v:%v" (height, index), "V:%v", "SV:%v".
common::Bytes calcBlockMetaKey(uint64_t height);
common::Bytes calcBlockPartKey(uint64_t height, uint64_t partIndex);
common::Bytes calcBlockValidationKey(uint64_t height);
common::Bytes calcSeenValidationKey(uint64_t height);

// The key of the store's height record.
inline constexpr std::string_view blockStoreKey = "blockStore";

struct BlockStoreStateJSON {
  uint64_t Height = 0;

  // {"Height":N}.
  common::Bytes Bytes() const;
  // Writes the record under "blockStore" (an ordinary write).
  void Save(db::DB& db) const;
};

// The stored record; Height 0 when absent. Throws Panic "Could not unmarshal bytes: %X" when
// it does not parse.
BlockStoreStateJSON LoadBlockStoreStateJSON(const db::DB& db);

// A block read back from the records of one height, with the part set rebuilt from them.
struct StoredBlock {
  std::shared_ptr<::types::Block> Block;
  std::shared_ptr<::types::PartSet> Parts;  // complete, its trails verified
  std::shared_ptr<::types::BlockMeta> Meta;
};

class BlockStore {
 public:
  // Height from the "blockStore" record (Panic as LoadBlockStoreStateJSON).
  // REQUIRES: db is not null.
  explicit BlockStore(db::DBPtr db);
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  uint64_t Height() const { return height_.load(std::memory_order_acquire); }
  const db::DBPtr& DB() const { return db_; }

  // A reader over the stored value, or null when key is absent.
  std::unique_ptr<common::Reader> GetReader(common::ByteSpan key) const;

  // Each load throws Panic when its record is absent ("Block does not exist at height %v",
  // "BlockPart does not exist for height %v index %v", "BlockMeta does not exist for height
  // %v", "BlockValidation does not exist for height %v", "SeenValidation does not exist for
  // height %v") or does not decode ("Error reading block meta: %v", "Error reading block:
  // %v", "Error reading block part: %v", "Error reading validation: %v"). Callers with a
  // height from outside check it against 1..Height() first.
  std::shared_ptr<::types::Block> LoadBlock(uint64_t height) const;
  // The block's codec form, joined from its parts without decoding it (for answers to
  // peers). Throws Panic as LoadBlock for an absent or undecodable meta or part.
  common::Bytes LoadBlockBytes(uint64_t height) const;
  std::shared_ptr<::types::Part> LoadBlockPart(uint64_t height, uint64_t index) const;
  std::shared_ptr<::types::BlockMeta> LoadBlockMeta(uint64_t height) const;
  // The validation carried inside block `height` (the commits for height − 1).
  std::shared_ptr<::types::Validation> LoadBlockValidation(uint64_t height) const;
  // The validation that proved block `height` committed.
  std::shared_ptr<::types::Validation> LoadSeenValidation(uint64_t height) const;

  // Appends the block at Height() + 1: meta, parts, both validations and the height record
  // in one synchronous batch, then raises Height(). Records of that height that
  // SaveBlockParts wrote for this same block are kept (only the seen validation and the
  // height are written then); any others are replaced. Throws Panic, before any write, "BlockStore
  // can only save contiguous blocks. Wanted %v, got %v" for another height and "BlockStore can only
  // save complete block part sets" for an incomplete part set. REQUIRES: block.Header is not null.
  void SaveBlock(const ::types::Block& block, const ::types::PartSet& blockParts,
                 const ::types::Validation& seenValidation);

  // Writes the meta, parts and own validation of the block at Height() + 1 in one
  // synchronous batch, without the seen validation and without the height record: Height()
  // does not change and a reopened store still ends at Height(). Same checks and aborts as
  // SaveBlock, before any write.
  void SaveBlockParts(const ::types::Block& block, const ::types::PartSet& blockParts);

  // The block whose records lie at Height() + 1 without the height record, or an empty
  // StoredBlock when there is none. Throws Panic as the loads when a record is damaged.
  StoredBlock LoadPendingBlock() const;

 private:
  // Checks shared by SaveBlock and SaveBlockParts.
  void checkSave(const ::types::Block& block, const ::types::PartSet& blockParts) const;
  // Adds meta, parts and own validation of height h to batch, removing parts a different
  // block left at h beyond this block's count.
  void putBlockRecords(db::Batch& batch, uint64_t h, const ::types::Block& block,
                       const ::types::PartSet& blockParts) const;
  void saveBlockPart(db::Batch& batch, uint64_t height, uint64_t index,
                     const ::types::Part& part) const;
  // Whether the meta, every part and the own validation of this block lie at height h.
  bool hasBlockRecords(uint64_t h, const ::types::Block& block,
                       const ::types::PartSet& blockParts) const;

  db::DBPtr db_;
  std::atomic<uint64_t> height_{0};
};

// Same as the constructor (the system's constructor name).
std::shared_ptr<BlockStore> NewBlockStore(db::DBPtr db);

}  // namespace blockchain
