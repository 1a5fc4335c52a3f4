// Blocks: header, validation (the commit signatures for the previous block) and data (the
// transactions), and how a block is identified.
//
// The block hash is the simple Merkle root over the hashes of its three members, each fixed
// byte for byte, because every node must compute the same hash from the same block. A block
// is filled once by its maker (the proposer, or the decoder) and not changed afterwards; the
// validation and data keep their hashes (and the validation its bit array) once computed,
// safe to read from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/account/keys.h"
#include "engine/binary/field.h"
#include "engine/common/bytes.h"
#include "engine/common/error.h"
#include "engine/common/time.h"
#include "engine/types/lazy_value.h"
#include "engine/types/part_set.h"
#include "engine/types/tx.h"

namespace types {

// Decoding refuses block data holding an absent transaction.
extern const common::Error ErrDataAbsentTx;  // "Error absent transaction"
// Block.ValidateBasic of a block that lacks a member it checks.
extern const common::Error ErrBlockNoHeader;      // "Missing Block.Header"
extern const common::Error ErrBlockNoData;        // "Missing Block.Data"
extern const common::Error ErrBlockNoValidation;  // "Missing Block.Validation"

struct Header {
  std::string ChainID;
  uint64_t Height = 0;  // 1 for the first block after genesis
  common::Time Time;    // proposal time
  uint64_t Fees = 0;
  uint64_t NumTxs = 0;
  common::Bytes LastBlockHash;  // empty for height 1
  PartSetHeader LastBlockParts;
  common::Bytes StateHash;  // empty until the proposer has executed the block

  static constexpr std::string_view kTypeName = "types.Header";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("chain_id", &Header::ChainID),
                           binary::Field("height", &Header::Height, binary::kVarint),
                           binary::Field("time", &Header::Time),
                           binary::Field("fees", &Header::Fees),
                           binary::Field("num_txs", &Header::NumTxs, binary::kVarint),
                           binary::Field("last_block_hash", &Header::LastBlockHash),
                           binary::Field("last_block_parts", &Header::LastBlockParts),
                           binary::Field("state_hash", &Header::StateHash));
  }

  // SHA-256 of the header's codec form; empty while StateHash is empty.
  common::Bytes Hash() const;
  std::string StringIndented(std::string_view indent) const;
};

// One validator's commit for the previous block. Zero (Round 0, no signature) stands for a
// validator that did not commit.
struct Commit {
  common::Bytes Address;  // empty for a zero commit
  uint64_t Round = 0;
  account::SignatureEd25519 Signature;

  static constexpr std::string_view kTypeName = "types.Commit";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &Commit::Address),
                           binary::Field("round", &Commit::Round, binary::kVarint),
                           binary::Field("signature", &Commit::Signature));
  }

  // Round 0 and an empty signature; the address is not looked at.
  bool IsZero() const { return Round == 0 && Signature.IsZero(); }
  // "Commit{A:%X R:%v %X}": full address, round, first 6 bytes of the signature.
  std::string String() const;
};

// The commits of the previous block's bonded set, in the order of that set.
struct Validation {
  std::vector<Commit> Commits;

  static constexpr std::string_view kTypeName = "types.Validation";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("commits", &Validation::Commits));
  }

  // "No commits in validation", "Zero commits should not have an address", "Nonzero commits
  // should have an address", "Invalid commit order" (non-zero commits' addresses must be
  // strictly increasing bytewise), the first failure in list order.
  common::Error ValidateBasic() const;
  // Simple Merkle root over SHA-256 of each commit's codec form; empty for no commits.
  // Computed once and kept.
  const common::Bytes& Hash() const;
  // One bit per commit, set for a non-zero commit. Made once; every call returns the same
  // array, which callers treat as read-only.
  std::shared_ptr<common::BitArray> BitArray() const;
  // The kept hash is printed, empty when not yet computed.
  std::string StringIndented(std::string_view indent) const;

 private:
  LazyValue<common::Bytes> hash_;
  LazyValue<std::shared_ptr<common::BitArray>> bitArray_;
};

struct Data {
  std::vector<std::shared_ptr<Tx>> Txs;

  static constexpr std::string_view kTypeName = "types.Data";
  static constexpr auto Fields() { return std::make_tuple(binary::Field("txs", &Data::Txs)); }
  // Refuses an absent transaction (ErrDataAbsentTx): the hash reads every one.
  common::Error AfterDecode() const;

  // Simple Merkle root over SHA-256(uvarint(len b) ‖ b) with b = TxIdentityBytes of each
  // transaction for the configured "chain_id": signatures are not covered. Empty for no
  // transactions. Computed once and kept.
  // REQUIRES: the configuration was applied, no transaction is null.
  const common::Bytes& Hash() const;
  // The kept hash is printed, empty when not yet computed.
  std::string StringIndented(std::string_view indent) const;

 private:
  LazyValue<common::Bytes> hash_;
};

struct Block {
  std::shared_ptr<types::Header> Header;
  std::shared_ptr<types::Validation> Validation;
  std::shared_ptr<types::Data> Data;

  static constexpr std::string_view kTypeName = "types.Block";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("header", &Block::Header),
                           binary::Field("validation", &Block::Validation),
                           binary::Field("data", &Block::Data));
  }

  // In order: chain id, height = lastBlockHeight + 1, NumTxs = number of transactions, last
  // block hash, last block parts, and above height 1 the validation's own checks. A missing
  // header, data or (above height 1) validation is an error where its check would read it.
  // lastBlockTime is not compared with anything.
  common::Error ValidateBasic(std::string_view chainID, uint64_t lastBlockHeight,
                              common::ByteSpan lastBlockHash, const PartSetHeader& lastBlockParts,
                              const common::Time& lastBlockTime) const;
  // Simple Merkle root over [header hash, validation hash, data hash]; empty when a member is
  // absent or the header hash is empty.
  common::Bytes Hash() const;
  // False for an empty hash; else whether Hash() equals it.
  bool HashesTo(common::ByteSpan hash) const;
  // The parts of the block's codec form.
  std::shared_ptr<PartSet> MakePartSet() const;
  // The validation's bit array; null when the validation is absent.
  std::shared_ptr<common::BitArray> BitArray() const;

  std::string String() const { return StringIndented(""); }
  std::string StringIndented(std::string_view indent) const;
  // "Block#%X" with the block hash.
  std::string StringShort() const;
};

// The block store's record of one height.
struct BlockMeta {
  common::Bytes Hash;
  std::shared_ptr<types::Header> Header;
  PartSetHeader Parts;

  static constexpr std::string_view kTypeName = "types.BlockMeta";
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("hash", &BlockMeta::Hash),
                           binary::Field("header", &BlockMeta::Header),
                           binary::Field("parts", &BlockMeta::Parts));
  }
};

// Hash = the block hash, Header = the block's own header (shared, not copied), Parts = the
// set's header, the zero header when blockParts is null.
std::shared_ptr<BlockMeta> NewBlockMeta(const Block& block, const PartSet* blockParts);

// The texts of possibly absent records: "nil-Block", "nil-Header", "nil-Validation",
// "nil-Data" for null, else the record's own.
std::string StringIndented(const Block* b, std::string_view indent);
std::string StringIndented(const Header* h, std::string_view indent);
std::string StringIndented(const Validation* v, std::string_view indent);
std::string StringIndented(const Data* d, std::string_view indent);
std::string StringShort(const Block* b);
// False for a null block.
bool HashesTo(const Block* b, common::ByteSpan hash);

}  // namespace types
