/*
 * Computes the hashes that identify a block, checks a block against its predecessor and renders
 * blocks as text. A block's hash is built from its header, validation and data hashes in that
 * order, and stays empty until the header has a state hash. The validation and data hashes are
 * computed on first use and kept, so the commits and transactions must be final before anything
 * asks for them. Data hashing also reads the chain id from the global configuration, which has to
 * be applied first. The text functions of the members only peek at kept hashes, while printing a
 * whole block computes them.
 */
#include "engine/types/block.h"

#include <algorithm>
#include <cinttypes>

#include "engine/binary/codec.h"
#include "engine/binary/primitives.h"
#include "engine/common/bit_array.h"
#include "engine/common/time.h"
#include "engine/merkle/simple_tree.h"
#include "engine/types/types_init.h"

namespace types {

const common::Error ErrDataAbsentTx("Error absent transaction");
const common::Error ErrBlockNoHeader("Missing Block.Header");
const common::Error ErrBlockNoData("Missing Block.Data");
const common::Error ErrBlockNoValidation("Missing Block.Validation");

namespace {

// "2006-01-02 15:04:05.999999999 -0700": the instant in its own zone offset, the fraction
// without trailing zeros (none for a whole second).
std::string TimeText(const common::Time& t) {
  const int32_t offset = t.DisplayOffset();
  // Shifting by the zone offset first lets the date and the time of day be read off as if in UTC.
  int64_t local = t.sec + offset;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division truncates toward zero, so an instant before day 0 leaves a negative remainder. A
  // local value of -25201 gives day 0 and -25201 seconds, corrected to day -1 and 61199 seconds,
  // which is 16:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const common::CivilDate date = common::CivilFromDays(days);
  std::string out = common::Fmt("%04" PRId64 "-%02u-%02u %02d:%02d:%02d", date.year, date.month,
                                date.day, static_cast<int>(secs / 3600),
                                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  if (t.nsec != 0) {
    // Padding to nine digits before trimming keeps the leading zeros that give the fraction its
    // value: 5000 becomes "000005000" and then "000005". A nonzero nsec guarantees a digit to stop
    // at.
    std::string frac = common::Fmt("%09d", t.nsec);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  int64_t off = offset;
  // The sign is taken before the offset is made positive, or the minus would appear inside the
  // digit fields. An offset of -25200 prints as "-0700"; odd seconds are dropped.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += common::Fmt(" %c%02d%02d", sign, static_cast<int>(off / 3600),
                     static_cast<int>(off / 60 % 60));
  return out;
}

// The chain id the block data hash is taken for.
std::string HashChainID() {
  config::ConfigPtr c = GetConfig();
  // Throws instead of falling back to some default, because a hash taken for the wrong chain id
  // would be kept and disagree with other nodes.
  if (c == nullptr) throw common::Panic("Block data hashed before the configuration was applied");
  return c->GetString("chain_id");
}

// The sizes are compared first because this form of std::equal takes its length from a alone and
// would read past a shorter b.
bool BytesEqual(common::ByteSpan a, common::ByteSpan b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Unlike the validation and data hashes this one is computed on each call, so it follows later
// changes to the header, such as the proposer setting StateHash.
common::Bytes Header::Hash() const {
  if (StateHash.empty()) return {};
  return binary::BinarySha256(*this);
}

std::string Header::StringIndented(std::string_view indent) const {
  std::string in(indent);
  return "Header{\n" + in + "  ChainID:        " + ChainID + "\n" + in +
         "  Height:         " + std::to_string(Height) + "\n" + in +
         "  Time:           " + TimeText(Time) + "\n" + in +
         "  Fees:           " + std::to_string(Fees) + "\n" + in + "  NumTxs:\t\t\t" +
         std::to_string(NumTxs) + "\n" + in +
         "  LastBlockHash:  " + common::HexUpper(LastBlockHash) + "\n" + in +
         "  LastBlockParts: " + LastBlockParts.String() + "\n" + in +
         "  StateHash:      " + common::HexUpper(StateHash) + "\n" + in + "}#" +
         common::HexUpper(Hash());
}

std::string Commit::String() const {
  return "Commit{A:" + common::HexUpper(Address) + " R:" + std::to_string(Round) + " " +
         common::Fingerprint(Signature.bytes) + "}";
}

// Looks only at the form of the list: no signature is verified and no power is counted, so a list
// of nothing but zero commits passes.
common::Error Validation::ValidateBasic() const {
  if (Commits.empty()) return common::Error("No commits in validation");
  const common::Bytes* lastAddress = nullptr;
  for (const Commit& c : Commits) {
    if (c.IsZero()) {
      if (!c.Address.empty()) return common::Error("Zero commits should not have an address");
      // Zero commits leave lastAddress alone, so the order is still enforced across a gap: B,
      // zero, A is refused.
      continue;
    }
    if (c.Address.empty()) return common::Error("Nonzero commits should have an address");
    // The comparison is strict, so a repeated address fails too, and a prefix sorts first: 0A may
    // precede 0A0B but not follow it.
    if (lastAddress != nullptr &&
        !std::lexicographical_compare(lastAddress->begin(), lastAddress->end(), c.Address.begin(),
                                      c.Address.end()))
      return common::Error("Invalid commit order");
    lastAddress = &c.Address;
  }
  return common::Error();
}

const common::Bytes& Validation::Hash() const {
  // Later changes to Commits do not reach a hash that was already taken.
  return hash_.Get([this] { return merkle::HashFromBinaries(Commits); });
}

std::shared_ptr<common::BitArray> Validation::BitArray() const {
  return bitArray_.Get([this] {
    auto bits = common::NewBitArray(Commits.size());
    for (size_t i = 0; i < Commits.size(); ++i) bits->SetIndex(i, !Commits[i].IsZero());
    return bits;
  });
}

std::string Validation::StringIndented(std::string_view indent) const {
  std::string in(indent);
  std::string commits;
  for (size_t i = 0; i < Commits.size(); ++i) {
    if (i > 0) commits += "\n" + in + "  ";
    commits += Commits[i].String();
  }
  // Peek does not compute, so printing cannot fix the hash of a validation that is still being
  // filled.
  const common::Bytes* h = hash_.Peek();
  return "Validation{\n" + in + "  " + commits + "\n" + in + "}#" +
         (h ? common::HexUpper(*h) : std::string());
}

// Catches null transactions in decoded data before Hash would meet them; data assembled in code
// does not pass through here by itself.
common::Error Data::AfterDecode() const {
  for (const auto& tx : Txs)
    if (tx == nullptr) return ErrDataAbsentTx;
  return common::Error();
}

const common::Bytes& Data::Hash() const {
  return hash_.Get([this] {
    // Read only when the hash is first computed, so a configuration applied later does not change
    // a kept hash.
    std::string chainID = HashChainID();
    std::vector<common::Bytes> leaves;
    leaves.reserve(Txs.size());
    for (const auto& tx : Txs) {
      if (tx == nullptr) throw common::Panic("Block data holds an absent transaction");
      leaves.push_back(binary::BinarySha256(TxIdentityBytes(chainID, *tx)));
    }
    return merkle::HashFromHashes(leaves);
  });
}

std::string Data::StringIndented(std::string_view indent) const {
  std::string in(indent);
  std::string txs;
  for (size_t i = 0; i < Txs.size(); ++i) {
    if (i > 0) txs += "\n" + in + "  ";
    txs += "Tx:" + (Txs[i] ? Txs[i]->String() : std::string("<nil>"));
  }
  // Calling Hash() here would throw when no configuration is applied or a transaction is null;
  // with Peek both can still be printed.
  const common::Bytes* h = hash_.Peek();
  return "Data{\n" + in + "  " + txs + "\n" + in + "}#" +
         (h ? common::HexUpper(*h) : std::string());
}

common::Error Block::ValidateBasic(std::string_view chainID, uint64_t lastBlockHeight,
                                   common::ByteSpan lastBlockHash,
                                   const PartSetHeader& lastBlockParts,
                                   const common::Time& /*lastBlockTime*/) const {
  if (Header == nullptr) return ErrBlockNoHeader;
  if (Header->ChainID != chainID) return common::Error("Wrong Block.Header.ChainID");
  if (Header->Height != lastBlockHeight + 1) return common::Error("Wrong Block.Header.Height");
  // Checked only now, just before the first read of Data, so a wrong chain id or height is
  // reported ahead of missing data.
  if (Data == nullptr) return ErrBlockNoData;
  if (Header->NumTxs != Data->Txs.size()) return common::Error("Wrong Block.Header.NumTxs");
  if (!BytesEqual(Header->LastBlockHash, lastBlockHash))
    return common::Error("Wrong Block.Header.LastBlockHash");
  if (!Header->LastBlockParts.Equals(lastBlockParts))
    return common::Error("Wrong Block.Header.LastBlockParts");
  // Block 1 has no previous block to commit to, so its validation may be empty or absent here.
  // Block::Hash makes no such exception and returns an empty hash without a Validation object.
  if (Header->Height != 1) {
    if (Validation == nullptr) return ErrBlockNoValidation;
    if (common::Error err = Validation->ValidateBasic()) return err;
  }
  return common::Error();
}

common::Bytes Block::Hash() const {
  if (Header == nullptr || Validation == nullptr || Data == nullptr) return {};
  common::Bytes h = Header->Hash();
  // Stops before the members are hashed, so asking an unfinished block for its hash neither fixes
  // their kept hashes nor needs the configuration.
  if (h.empty()) return {};
  common::Bytes hashes[3] = {std::move(h), Validation->Hash(), Data->Hash()};
  return merkle::HashFromHashes(hashes);
}

bool Block::HashesTo(common::ByteSpan hash) const {
  // An unfinished block also has an empty Hash(), which would otherwise match an empty argument.
  if (hash.empty()) return false;
  return BytesEqual(Hash(), hash);
}

// The parts hold the full encoding, signatures included. Two blocks that differ only in a
// transaction signature therefore share Hash() but not their encoded bytes.
std::shared_ptr<PartSet> Block::MakePartSet() const {
  return NewPartSetFromData(binary::BinaryBytes(*this));
}

std::shared_ptr<common::BitArray> Block::BitArray() const {
  return Validation == nullptr ? nullptr : Validation->BitArray();
}

// Printing a finished block fixes the validation and data hashes as a side effect, and needs the
// configuration for the data hash.
std::string Block::StringIndented(std::string_view indent) const {
  std::string in(indent);
  std::string inner = in + "  ";
  // One statement per piece: the operands of a + chain are unsequenced, and Hash() fills the
  // kept hashes the member texts print, so the text would otherwise depend on the compiler.
  std::string out = "Block{\n" + in + "  " + types::StringIndented(Header.get(), inner);
  out += "\n" + in + "  " + types::StringIndented(Validation.get(), inner);
  out += "\n" + in + "  " + types::StringIndented(Data.get(), inner);
  out += "\n" + in + "}#" + common::HexUpper(Hash());
  return out;
}

std::string Block::StringShort() const { return "Block#" + common::HexUpper(Hash()); }

std::shared_ptr<BlockMeta> NewBlockMeta(const Block& block, const PartSet* blockParts) {
  auto meta = std::make_shared<BlockMeta>();
  // A snapshot, while the header below is shared: a later change to the header would show in the
  // record but leave this hash as it was.
  meta->Hash = block.Hash();
  meta->Header = block.Header;
  meta->Parts = PartSetHeaderOf(blockParts);
  return meta;
}

// Free functions taking a pointer, so that an absent record can be printed without calling a
// member on null.
std::string StringIndented(const Block* b, std::string_view indent) {
  return b == nullptr ? "nil-Block" : b->StringIndented(indent);
}
std::string StringIndented(const Header* h, std::string_view indent) {
  return h == nullptr ? "nil-Header" : h->StringIndented(indent);
}
std::string StringIndented(const Validation* v, std::string_view indent) {
  return v == nullptr ? "nil-Validation" : v->StringIndented(indent);
}
std::string StringIndented(const Data* d, std::string_view indent) {
  return d == nullptr ? "nil-Data" : d->StringIndented(indent);
}
std::string StringShort(const Block* b) { return b == nullptr ? "nil-Block" : b->StringShort(); }
bool HashesTo(const Block* b, common::ByteSpan hash) { return b != nullptr && b->HashesTo(hash); }

}  // namespace types
