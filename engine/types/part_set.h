// Block part sets: a block's encoding cut into 4096-byte parts, each with the Merkle trail that
// proves it against the root named by the set's header.
//
// The sender builds a complete set from the data; a receiver builds an empty one from a
// header and adds parts as they arrive from any peer, each checked against the root first.
// Gossip threads read a set while the consensus thread adds to it: AddPart, GetPart and
// BitArray take the set's lock; Count and IsComplete read an atomic; header, hash and total
// never change after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/binary/field.h"
#include "engine/common/bit_array.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/io.h"
#include "engine/merkle/simple_tree.h"
#include "engine/types/lazy_value.h"

namespace types {

inline constexpr size_t kPartSize = 4096;

// The largest total NewPartSetFromHeader accepts: 2^16 parts, 256 MiB of block. A set
// reserves a slot and a bit per announced part and the total comes from peers, so one header
// must not be able to demand an arbitrary allocation; no block the system builds comes near.
inline constexpr uint64_t kMaxPartSetTotal = uint64_t{1} << 16;

extern const common::Error ErrPartSetUnexpectedIndex;  // "Error part set unexpected index"
extern const common::Error ErrPartSetInvalidTrail;     // "Error part set invalid trail"
extern const common::Error ErrPartSetTooManyParts;     // "Error part set too many parts"

// One slice of the data with its trail. The hash is kept once computed; nothing changes a
// part afterwards.
struct Part final : public merkle::Hashable {
  uint64_t Index = 0;
  std::vector<common::Bytes> Trail;  // sibling hashes from the leaf level up
  common::Bytes Bytes;

  static constexpr std::string_view kTypeName = "types.Part";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("index", &Part::Index, binary::kVarint),
                           binary::Field("trail", &Part::Trail),
                           binary::Field("bytes", &Part::Bytes));
  }

  // SHA-256 of the raw bytes (no length prefix).
  common::Bytes Hash() const override;
  std::string String() const { return StringIndented(""); }
  // The index and the trail hashes; the bytes are not shown.
  std::string StringIndented(std::string_view indent) const;

 private:
  LazyValue<common::Bytes> hash_;
};

// Names a whole: its number of parts and Merkle root.
struct PartSetHeader {
  uint64_t Total = 0;
  common::Bytes Hash;

  static constexpr std::string_view kTypeName = "types.PartSetHeader";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("total", &PartSetHeader::Total, binary::kVarint),
                           binary::Field("hash", &PartSetHeader::Hash));
  }

  // "PartSet{T:%v %X}" with the first 6 bytes of the hash (zero-filled).
  std::string String() const;
  // Total is 0; the hash is not looked at.
  bool IsZero() const { return Total == 0; }
  bool Equals(const PartSetHeader& other) const {
    return Total == other.Total && Hash == other.Hash;
  }
  // {"hash":"%X","total":%v} with the full hash, as the proposal's sign bytes embed it.
  void WriteSignBytes(common::Writer& w, int64_t& n, common::Error& err) const;
};

class PartSet {
 public:
  PartSet(const PartSet&) = delete;
  PartSet& operator=(const PartSet&) = delete;

  PartSetHeader Header() const { return PartSetHeader{total_, hash_}; }
  bool HasHeader(const PartSetHeader& header) const { return Header().Equals(header); }
  const common::Bytes& Hash() const { return hash_; }
  bool HashesTo(common::ByteSpan hash) const;
  uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  uint64_t Total() const { return total_; }
  bool IsComplete() const { return Count() == total_; }
  // A copy of the parts bit array, so that readers never hold the set's lock.
  std::shared_ptr<common::BitArray> BitArray() const;

  // Checks, in order: index below the total (ErrPartSetUnexpectedIndex); slot empty (else
  // (false, no error), the held part stays); trail proves the part against the root
  // (ErrPartSetInvalidTrail). A null part is refused as ErrPartSetInvalidTrail. A refused
  // part changes nothing.
  std::pair<bool, common::Error> AddPart(std::shared_ptr<Part> part);
  // The held part at index, or null when it is not held (also for an index not below the
  // total).
  std::shared_ptr<Part> GetPart(uint64_t index) const;
  // A source over all parts' bytes in index order. Aborts with "Cannot GetReader() on
  // incomplete PartSet" unless IsComplete().
  std::unique_ptr<common::Reader> GetReader() const;
  // "(%v of %v)" with count and total.
  std::string StringShort() const;

 private:
  friend std::shared_ptr<PartSet> NewPartSetFromData(common::ByteSpan data);
  friend std::pair<std::shared_ptr<PartSet>, common::Error> NewPartSetFromHeader(
      const PartSetHeader& header);
  PartSet(uint64_t total, common::Bytes hash);

  const uint64_t total_;
  const common::Bytes hash_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Part>> parts_;         // guarded by mu_
  std::shared_ptr<common::BitArray> partsBitArray_;  // locks itself; written under mu_
  std::atomic<uint64_t> count_{0};                   // written under mu_
};

// The complete set over data: parts of kPartSize bytes (the last may be shorter), their
// trails and root from the simple Merkle tree over the parts' hashes. The parts hold copies
// of the data.
std::shared_ptr<PartSet> NewPartSetFromData(common::ByteSpan data);

// An empty set expecting header.Total parts proving against header.Hash. A total above
// kMaxPartSetTotal gives (null, ErrPartSetTooManyParts).
std::pair<std::shared_ptr<PartSet>, common::Error> NewPartSetFromHeader(
    const PartSetHeader& header);

// The operations that also take an absent set.
PartSetHeader PartSetHeaderOf(const PartSet* ps);  // the zero header when absent
bool PartSetHasHeader(const PartSet* ps, const PartSetHeader& header);  // false when absent
bool PartSetHashesTo(const PartSet* ps, common::ByteSpan hash);         // false when absent
std::string PartSetStringShort(const PartSet* ps);                      // "nil-PartSet"

}  // namespace types
