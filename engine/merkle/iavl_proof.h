// Proofs that a key-value pair belongs to an IAVL tree with a given root hash, checkable
// without the tree. IAVLTree::ConstructProof (iavl_tree.h) builds them.
//
// The hashes are exactly the tree's node hashes: a leaf is
//   00 || 01 01 || bytes(KeyBytes) || bytes(ValueBytes)
// and a branch with the hash c of its child on the path is
//   Height || uvarint(Size) || bytes(c) || bytes(Right)   when Left is absent,
//   Height || uvarint(Size) || bytes(Left) || bytes(c)    otherwise,
// where bytes(x) is uvarint(len x) || x. Presence decides: a present empty Left is present.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/bytes.h"

namespace merkle {

struct IAVLProofLeaf {
  common::Bytes KeyBytes;    // the key codec's encoding of the key
  common::Bytes ValueBytes;  // the value codec's encoding of the value

  // The leaf's node hash.
  common::Bytes Hash() const;
};

// An inner node on the path. Exactly one of Left and Right is present in a proof the tree
// built: the hash of the child off the path; the path goes on at the absent side.
struct IAVLProofBranch {
  uint8_t Height = 0;
  uint64_t Size = 0;
  std::optional<common::Bytes> Left;
  std::optional<common::Bytes> Right;

  // The inner node's hash given the hash of its child on the path.
  common::Bytes Hash(common::ByteSpan childHash) const;
};

struct IAVLProof {
  common::Bytes Root;                     // the root hash the proof is for
  std::vector<IAVLProofBranch> Branches;  // root's first
  IAVLProofLeaf Leaf;

  // Whether the leaf, hashed up through the branches from the last to the first, gives Root
  // byte for byte. The caller still compares Root (and the leaf's key) with what it trusts.
  bool Verify() const;
};

}  // namespace merkle
