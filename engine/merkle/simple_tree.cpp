#include "engine/merkle/simple_tree.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/binary/primitives.h"
#include "engine/common/error.h"

namespace merkle {
namespace {

// Fetched once: OpenSSL 3 looks an implicit digest up again on every call.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw common::Panic("digest not available from OpenSSL");
  return md;
}

// Writes the codec's uvarint form of v at p; returns the bytes written (at most 9).
size_t PutUvarint(uint8_t* p, uint64_t v) {
  int size = binary::UvarintSize(v);
  p[0] = static_cast<uint8_t>(size);
  for (int k = 0; k < size; ++k) p[1 + k] = static_cast<uint8_t>(v >> (8 * (size - 1 - k)));
  return 1 + static_cast<size_t>(size);
}

size_t PutBytes(uint8_t* p, common::ByteSpan b) {
  size_t off = PutUvarint(p, b.size());
  if (!b.empty()) std::memcpy(p + off, b.data(), b.size());
  return off + b.size();
}

// One digest context per thread, reset for each hash: a part set hashes hundreds of parts and
// inner nodes, and a fresh context per hash costs more allocations than the nodes themselves.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

common::Bytes Digest(const uint8_t* p, size_t len) {
  thread_local DigestContext dc;
  std::array<uint8_t, EVP_MAX_MD_SIZE> out;
  unsigned int outLen = 0;
  if (dc.ctx == nullptr || EVP_DigestInit_ex2(dc.ctx, Sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(dc.ctx, p, len) != 1 || EVP_DigestFinal_ex(dc.ctx, out.data(), &outLen) != 1)
    throw common::Panic("digest failed");
  return common::Bytes(out.begin(), out.begin() + outLen);
}

// Builds the structure of hashes into nodes; returns the leaves through `leaves` and the root.
HashTrail* BuildTrails(std::span<const common::Bytes> hashes, std::deque<HashTrail>& nodes,
                       std::vector<HashTrail*>& leaves) {
  if (hashes.size() == 1) {
    HashTrail& leaf = nodes.emplace_back();
    leaf.Hash = hashes[0];
    leaves.push_back(&leaf);
    return &leaf;
  }
  size_t numLeft = (hashes.size() + 1) / 2;
  HashTrail* left = BuildTrails(hashes.first(numLeft), nodes, leaves);
  HashTrail* right = BuildTrails(hashes.subspan(numLeft), nodes, leaves);
  HashTrail& root = nodes.emplace_back();
  root.Hash = HashFromTwoHashes(left->Hash, right->Hash);
  left->Parent = &root;
  left->Right = right;
  right->Parent = &root;
  right->Left = left;
  return &root;
}

// Returns the root of hashes[begin, end) and appends, level by level from the bottom, each
// leaf's sibling hash to its trail.
common::Bytes BuildFlatTrails(std::span<const common::Bytes> hashes, size_t begin,
                              std::vector<std::vector<common::Bytes>>& trails) {
  if (hashes.size() == 1) return hashes[0];
  size_t numLeft = (hashes.size() + 1) / 2;
  common::Bytes left = BuildFlatTrails(hashes.first(numLeft), begin, trails);
  common::Bytes right = BuildFlatTrails(hashes.subspan(numLeft), begin + numLeft, trails);
  for (size_t i = 0; i < numLeft; ++i) trails[begin + i].push_back(right);
  for (size_t i = numLeft; i < hashes.size(); ++i) trails[begin + i].push_back(left);
  return HashFromTwoHashes(left, right);
}

std::vector<common::Bytes> HashesOf(std::span<const Hashable* const> items) {
  std::vector<common::Bytes> hashes;
  hashes.reserve(items.size());
  for (const Hashable* item : items) hashes.push_back(item->Hash());
  return hashes;
}

}  // namespace

common::Bytes Sha256(common::ByteSpan data) { return Digest(data.data(), data.size()); }

common::Bytes HashFromTwoHashes(common::ByteSpan left, common::ByteSpan right) {
  // Inner nodes of 32-byte hashes take 68 bytes; build those on the stack.
  constexpr size_t kStack = 160;
  size_t need = 18 + left.size() + right.size();
  if (need <= kStack) {
    std::array<uint8_t, kStack> buf;
    size_t off = PutBytes(buf.data(), left);
    off += PutBytes(buf.data() + off, right);
    return Digest(buf.data(), off);
  }
  common::Bytes buf(need);
  size_t off = PutBytes(buf.data(), left);
  off += PutBytes(buf.data() + off, right);
  return Digest(buf.data(), off);
}

common::Bytes HashFromHashes(std::span<const common::Bytes> hashes) {
  switch (hashes.size()) {
    case 0:
      return {};
    case 1:
      return hashes[0];
    default: {
      size_t numLeft = (hashes.size() + 1) / 2;
      common::Bytes left = HashFromHashes(hashes.first(numLeft));
      common::Bytes right = HashFromHashes(hashes.subspan(numLeft));
      return HashFromTwoHashes(left, right);
    }
  }
}

common::Bytes HashFromHashables(std::span<const Hashable* const> items) {
  std::vector<common::Bytes> hashes = HashesOf(items);
  return HashFromHashes(hashes);
}

std::vector<common::Bytes> HashTrail::Flatten() const {
  std::vector<common::Bytes> trail;
  for (const HashTrail* node = this; node != nullptr; node = node->Parent) {
    if (node->Left != nullptr) {
      trail.push_back(node->Left->Hash);
    } else if (node->Right != nullptr) {
      trail.push_back(node->Right->Hash);
    } else {
      break;
    }
  }
  return trail;
}

HashTrails HashTrailsFromHashes(std::span<const common::Bytes> hashes) {
  HashTrails out;
  if (hashes.empty()) return out;
  out.Trails.reserve(hashes.size());
  out.Root = BuildTrails(hashes, out.nodes_, out.Trails);
  return out;
}

HashTrails HashTrailsFromHashables(std::span<const Hashable* const> items) {
  std::vector<common::Bytes> hashes = HashesOf(items);
  return HashTrailsFromHashes(hashes);
}

std::vector<std::vector<common::Bytes>> FlatTrailsFromHashes(std::span<const common::Bytes> hashes,
                                                             common::Bytes& root) {
  std::vector<std::vector<common::Bytes>> trails(hashes.size());
  root.clear();
  if (hashes.empty()) return trails;
  size_t depth = 0;
  while ((size_t{1} << depth) < hashes.size()) ++depth;
  for (auto& t : trails) t.reserve(depth);
  root = BuildFlatTrails(hashes, 0, trails);
  return trails;
}

std::optional<common::Bytes> ComputeRootFromTrail(uint64_t index, uint64_t total,
                                                  common::ByteSpan leafHash,
                                                  std::span<const common::Bytes> trail) {
  // Each level consumes one trail element or ends, and total halves per level, so the
  // recursion is at most 64 deep whatever a peer sends.
  if (index >= total) return std::nullopt;
  if (total == 1) {
    if (!trail.empty()) return std::nullopt;
    return common::Bytes(leafHash.begin(), leafHash.end());
  }
  if (trail.empty()) return std::nullopt;
  uint64_t numLeft = total / 2 + total % 2;  // (total+1)/2 without overflow
  const common::Bytes& last = trail.back();
  std::span<const common::Bytes> rest = trail.first(trail.size() - 1);
  if (index < numLeft) {
    auto left = ComputeRootFromTrail(index, numLeft, leafHash, rest);
    if (!left) return std::nullopt;
    return HashFromTwoHashes(*left, last);
  }
  auto right = ComputeRootFromTrail(index - numLeft, total - numLeft, leafHash, rest);
  if (!right) return std::nullopt;
  return HashFromTwoHashes(last, *right);
}

bool VerifyHashTrail(uint64_t index, uint64_t total, common::ByteSpan leafHash,
                     std::span<const common::Bytes> trail, common::ByteSpan rootHash) {
  auto root = ComputeRootFromTrail(index, total, leafHash, trail);
  if (!root) return false;
  return root->size() == rootHash.size() &&
         std::equal(root->begin(), root->end(), rootHash.begin());
}

}  // namespace merkle
