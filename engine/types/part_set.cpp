/*
 * Cuts data into parts with Merkle trails and rebuilds such a set from parts that may come in any
 * order. NewPartSetFromData returns a filled set, while NewPartSetFromHeader returns an empty one
 * for AddPart to fill, checking each new part against the root hash. Once the set is complete,
 * GetReader streams its bytes. The mutex guards the slots and the bit array.
 */
#include "engine/types/part_set.h"

#include <algorithm>
#include <cstring>

#include "engine/binary/primitives.h"

namespace types {

const common::Error ErrPartSetUnexpectedIndex("Error part set unexpected index");
const common::Error ErrPartSetInvalidTrail("Error part set invalid trail");
const common::Error ErrPartSetTooManyParts("Error part set too many parts");

// Covers only Bytes, not Index or Trail. The first result is kept, so Bytes must not change
// afterwards.
common::Bytes Part::Hash() const {
  return hash_.Get([this] { return merkle::Sha256(Bytes); });
}

std::string Part::StringIndented(std::string_view indent) const {
  std::string in(indent);
  std::string trail;
  for (size_t i = 0; i < Trail.size(); ++i) {
    if (i > 0) trail += "\n" + in + "    ";
    trail += common::HexUpper(Trail[i]);
  }
  return "Part{\n" + in + "  Index: " + std::to_string(Index) + "\n" + in + "  Trail:\n" + in +
         "    " + trail + "\n" + in + "}";
}

std::string PartSetHeader::String() const {
  return "PartSet{T:" + std::to_string(Total) + " " + common::Fingerprint(Hash) + "}";
}

// The text has a fixed key order and no blanks: hash 0A with total 2 gives
// {"hash":"0A","total":2}.
void PartSetHeader::WriteSignBytes(common::Writer& w, int64_t& n, common::Error& err) const {
  std::string s =
      "{\"hash\":\"" + common::HexUpper(Hash) + "\",\"total\":" + std::to_string(Total) + "}";
  binary::WriteTo(common::ToBytes(s), w, n, err);
}

PartSet::PartSet(uint64_t total, common::Bytes hash)
    : total_(total),
      hash_(std::move(hash)),
      parts_(static_cast<size_t>(total)),
      partsBitArray_(common::NewBitArray(total)) {}

std::shared_ptr<PartSet> NewPartSetFromData(common::ByteSpan data) {
  // Rounds up: kPartSize bytes make one part, one byte more makes two, and empty data makes none.
  size_t total = (data.size() + kPartSize - 1) / kPartSize;
  std::vector<std::shared_ptr<Part>> parts(total);
  std::vector<common::Bytes> hashes(total);
  for (size_t i = 0; i < total; ++i) {
    auto part = std::make_shared<Part>();
    part->Index = i;
    size_t begin = i * kPartSize;
    size_t end = std::min(data.size(), begin + kPartSize);
    part->Bytes.assign(data.begin() + begin, data.begin() + end);
    hashes[i] = part->Hash();  // computes and keeps it
    parts[i] = std::move(part);
  }
  common::Bytes root;
  std::vector<std::vector<common::Bytes>> trails = merkle::FlatTrailsFromHashes(hashes, root);
  // Trails need all the leaf hashes, hence this second pass; the kept part hashes stay valid
  // because they leave Trail out.
  for (size_t i = 0; i < total; ++i) parts[i]->Trail = std::move(trails[i]);

  std::shared_ptr<PartSet> ps(new PartSet(total, std::move(root)));
  ps->parts_ = std::move(parts);
  for (size_t i = 0; i < total; ++i) ps->partsBitArray_->SetIndex(i, true);
  // Stored last with release order, so a thread that acquires this count also sees the parts and
  // bits.
  ps->count_.store(total, std::memory_order_release);
  return ps;
}

std::pair<std::shared_ptr<PartSet>, common::Error> NewPartSetFromHeader(
    const PartSetHeader& header) {
  // Checked before construction, since the total sizes the slot vector and the bit array.
  if (header.Total > kMaxPartSetTotal) return {nullptr, ErrPartSetTooManyParts};
  return {std::shared_ptr<PartSet>(new PartSet(header.Total, header.Hash)), common::Error()};
}

bool PartSet::HashesTo(common::ByteSpan hash) const {
  return hash_.size() == hash.size() && std::equal(hash_.begin(), hash_.end(), hash.begin());
}

std::shared_ptr<common::BitArray> PartSet::BitArray() const {
  std::scoped_lock lock(mu_);
  // A copy, so the caller can use it without the lock while parts are still being added.
  return partsBitArray_->Copy();
}

std::pair<bool, common::Error> PartSet::AddPart(std::shared_ptr<Part> part) {
  std::scoped_lock lock(mu_);
  if (part == nullptr) return {false, ErrPartSetInvalidTrail};
  if (part->Index >= total_) return {false, ErrPartSetUnexpectedIndex};
  auto& slot = parts_[static_cast<size_t>(part->Index)];
  // A filled slot gives false without an error; the repeated part is not verified, and the first
  // one stays.
  if (slot != nullptr) return {false, common::Error()};
  if (!merkle::VerifyHashTrail(part->Index, total_, part->Hash(), part->Trail, hash_))
    return {false, ErrPartSetInvalidTrail};
  partsBitArray_->SetIndex(part->Index, true);
  slot = std::move(part);
  count_.fetch_add(1, std::memory_order_release);
  return {true, common::Error()};
}

std::shared_ptr<Part> PartSet::GetPart(uint64_t index) const {
  std::scoped_lock lock(mu_);
  // Null means either an index out of range or a part not yet added.
  if (index >= total_) return nullptr;
  return parts_[static_cast<size_t>(index)];
}

namespace {

// Reads the parts' bytes one after the other. The parts of a complete set never change.
class PartsReader final : public common::Reader {
 public:
  explicit PartsReader(std::vector<std::shared_ptr<Part>> parts) : parts_(std::move(parts)) {}
  // Reads across part borders: with parts of 4 and 2 bytes, a read of 5 takes 4 and 1, the next
  // returns 1, and the one after returns 0 with ErrEOF.
  size_t Read(uint8_t* p, size_t len, common::Error& err) override {
    size_t done = 0;
    while (done < len && part_ < parts_.size()) {
      const common::Bytes& b = parts_[part_]->Bytes;
      size_t n = std::min(len - done, b.size() - off_);
      if (n > 0) std::memcpy(p + done, b.data() + off_, n);
      done += n;
      off_ += n;
      // Also steps over an empty part, which would otherwise keep the loop from ending.
      if (off_ == b.size()) {
        ++part_;
        off_ = 0;
      }
    }
    if (done == 0 && len > 0) err = common::ErrEOF;
    return done;
  }

 private:
  std::vector<std::shared_ptr<Part>> parts_;
  size_t part_ = 0;
  size_t off_ = 0;
};

}  // namespace

std::unique_ptr<common::Reader> PartSet::GetReader() const {
  // An incomplete set has null slots, which the reader would dereference.
  if (!IsComplete()) throw common::Panic("Cannot GetReader() on incomplete PartSet");
  std::scoped_lock lock(mu_);
  // The reader gets its own copy of the pointers, so the parts outlive the set if need be.
  return std::make_unique<PartsReader>(parts_);
}

std::string PartSet::StringShort() const {
  return common::Fmt("(%llu of %llu)", static_cast<unsigned long long>(Count()),
                     static_cast<unsigned long long>(total_));
}

PartSetHeader PartSetHeaderOf(const PartSet* ps) {
  return ps == nullptr ? PartSetHeader() : ps->Header();
}

bool PartSetHasHeader(const PartSet* ps, const PartSetHeader& header) {
  return ps != nullptr && ps->HasHeader(header);
}

bool PartSetHashesTo(const PartSet* ps, common::ByteSpan hash) {
  return ps != nullptr && ps->HashesTo(hash);
}

std::string PartSetStringShort(const PartSet* ps) {
  return ps == nullptr ? "nil-PartSet" : ps->StringShort();
}

}  // namespace types
