/*
 * Recomputes a tree's node hashes from the bytes a proof carries, so that Verify can climb from
 * the leaf to the root without a tree.
 */
#include "engine/merkle/iavl_proof.h"

#include "engine/merkle/iavl_node.h"

namespace merkle {

common::Bytes IAVLProofLeaf::Hash() const {
  common::Bytes in;
  // 3 bytes for height and size, and up to 9 of length prefix for each of the two byte strings.
  in.reserve(3 + 18 + KeyBytes.size() + ValueBytes.size());
  in.push_back(0);
  binary::AppendUvarint(in, 1);
  internal::AppendByteSlice(in, KeyBytes);
  internal::AppendByteSlice(in, ValueBytes);
  internal::Sha256 sha;
  return ToBytes(sha.Sum(in));
}

common::Bytes IAVLProofBranch::Hash(common::ByteSpan childHash) const {
  static const common::Bytes kNone;
  common::Bytes in;
  in.reserve(10 + 2 * (9 + sizeof(NodeHash)));
  in.push_back(Height);
  binary::AppendUvarint(in, Size);
  if (!Left) {
    internal::AppendByteSlice(in, childHash);
    // An absent Right hashes like an empty one; only Left's presence picks the child's side.
    internal::AppendByteSlice(in, Right ? *Right : kNone);
  } else {
    internal::AppendByteSlice(in, *Left);
    internal::AppendByteSlice(in, childHash);
  }
  internal::Sha256 sha;
  return ToBytes(sha.Sum(in));
}

bool IAVLProof::Verify() const {
  common::Bytes h = Leaf.Hash();
  for (auto it = Branches.rbegin(); it != Branches.rend(); ++it) h = it->Hash(h);
  return h == Root;
}

}  // namespace merkle
