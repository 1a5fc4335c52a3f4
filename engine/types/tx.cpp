/*
 * Turns transactions into the exact bytes that get signed, into readable text and into ids, and
 * holds their basic checks. Each WriteSignBytes that produces output builds its whole JSON text in
 * a local string, from beginSignBytes through the fragments of inputs and outputs, and hands it to
 * the writer in one go at the end, so an absent member is reported before anything is written.
 * Keys stand in alphabetical order without blanks; signatures depend on every byte, so literals
 * and order must not change. TxId hashes these bytes, except for DupeoutTx, which has none and is
 * identified by its binary form.
 */
#include "engine/types/tx.h"

#include <charconv>

#include "engine/binary/codec.h"
#include "engine/binary/hash.h"
#include "engine/binary/json_text.h"
#include "engine/binary/primitives.h"
#include "engine/types/names.h"

namespace types {

const common::Error ErrTxInvalidAddress("Error invalid address");
const common::Error ErrTxDuplicateAddress("Error duplicate address");
const common::Error ErrTxInvalidAmount("Error invalid amount");
const common::Error ErrTxInsufficientFunds("Error insufficient funds");
const common::Error ErrTxUnknownPubKey("Error unknown pubkey");
const common::Error ErrTxInvalidPubKey("Error invalid pubkey");
const common::Error ErrTxInvalidSignature("Error invalid signature");
const common::Error ErrTxInvalidString("Error invalid string");
const common::Error ErrIncorrectOwner("Error incorrect owner");
const common::Error ErrTxAbsentInput("Error absent input");
const common::Error ErrTxAbsentOutput("Error absent output");

std::string ErrTxInvalidSequence::Error() const {
  // The casts fit the arguments to %llu, as uint64_t is unsigned long on some platforms.
  return common::Fmt("Error invalid sequence. Got %llu, expected %llu",
                     static_cast<unsigned long long>(Got),
                     static_cast<unsigned long long>(Expected));
}

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

void appendHex(std::string& out, common::ByteSpan b, const char* digits = kHexUpper) {
  // Grows the string once and fills the new room in place, keeping what out already held. Each
  // byte gives two digits, high half first, so 0x0A becomes 0A; an empty span adds nothing.
  size_t at = out.size();
  out.resize(at + 2 * b.size());
  for (uint8_t c : b) {
    out[at++] = digits[c >> 4];
    out[at++] = digits[c & 0x0F];
  }
}

void appendUint(std::string& out, uint64_t v) {
  // The largest uint64_t, 18446744073709551615, has 20 digits, so the conversion cannot run out of
  // room. to_chars writes no terminator, hence the append up to res.ptr.
  char buf[20];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void writeOut(const std::string& s, common::Writer& w, int64_t& n, common::Error& err) {
  binary::WriteTo(reinterpret_cast<const uint8_t*>(s.data()), s.size(), w, n, err);
}

// {"chain_id":<escaped chain id>,"tx":[<type>,{
void beginSignBytes(std::string& out, std::string_view chainID, uint8_t type) {
  // Leaves the outer object, the tx array and the inner object open, so a caller must end its text
  // with }]}. Chain id main and type 1 give {"chain_id":"main","tx":[1,{. With the chain id in the
  // text, the same transaction has different sign bytes on another chain.
  out.append("{\"chain_id\":");
  binary::AppendJSONString(out, chainID);
  out.append(",\"tx\":[");
  appendUint(out, type);
  out.append(",{");
}

// The fragments of inputs or outputs joined by commas. An absent member has no sign bytes:
// absent is returned for it.
template <class T>
common::Error appendFragments(std::string& out, const std::vector<std::shared_ptr<T>>& list,
                              const common::Error& absent) {
  for (size_t i = 0; i < list.size(); ++i) {
    // Fragments before the absent member are already in out by now, so a caller must drop the
    // string when this returns an error. An empty list adds nothing and leaves the caller's
    // brackets as [].
    if (!list[i]) return absent;
    if (i > 0) out.push_back(',');
    list[i]->AppendSignBytes(out);
  }
  return common::Error();
}

// An input's or output's fragment on its own, as its WriteSignBytes writes it.
template <class T>
void writeFragment(const T& x, common::Writer& w, int64_t& n, common::Error& err) {
  // An error from an earlier write in the same chain is kept and nothing more is written.
  if (err) return;
  std::string s;
  x.AppendSignBytes(s);
  writeOut(s, w, n, err);
}

// What inputs and outputs begin with: {"address":"%X","amount":%v
void appendAddressAmount(std::string& out, const common::Bytes& address, uint64_t amount) {
  // The object is left open: an input goes on with its sequence, an output closes it right away.
  out.append("{\"address\":\"");
  appendHex(out, address);
  out.append("\",\"amount\":");
  appendUint(out, amount);
}

// Lets the String methods print a transaction whose members are absent, for which no sign bytes
// can be made.
template <class T>
std::string ptrString(const std::shared_ptr<T>& p) {
  return p ? p->String() : std::string("<nil>");
}

// A list as its elements' texts separated by one blank inside square brackets.
template <class T>
std::string listString(const std::vector<std::shared_ptr<T>>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(ptrString(v[i]));
  }
  out.push_back(']');
  return out;
}

// Bytes appear as decimal numbers here, not hex: AB 01 prints as [171 1].
std::string byteListString(common::ByteSpan b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    appendUint(out, b[i]);
  }
  out.push_back(']');
  return out;
}

// A vote as the plain list of its field values, not as its own text.
std::string voteFieldsString(const Vote& v) {
  // The order is height, round, type, block hash, parts header, signature. Height 5, round 0 and
  // type 1 begin the text as {5 0 1 [.
  std::string out = "{";
  appendUint(out, v.Height);
  out.push_back(' ');
  appendUint(out, v.Round);
  out.push_back(' ');
  appendUint(out, v.Type);
  out.push_back(' ');
  out.append(byteListString(v.BlockHash));
  out.push_back(' ');
  out.append(v.BlockParts.String());
  out.push_back(' ');
  out.append(v.Signature.String());
  out.push_back('}');
  return out;
}

common::Error validateInOut(const common::Bytes& address, uint64_t amount) {
  // The address is checked first, so an entry with both faults reports ErrTxInvalidAddress. The
  // amount is unsigned, so zero is the one value refused.
  if (address.size() != 20) return ErrTxInvalidAddress;
  if (amount == 0) return ErrTxInvalidAmount;
  return common::Error();
}

// absent when the list has an absent member.
template <class T>
common::Error noAbsent(const std::vector<std::shared_ptr<T>>& list, const common::Error& absent) {
  for (const auto& x : list)
    if (!x) return absent;
  return common::Error();
}

// Sign bytes of the two validator-address kinds.
void writeAddressHeight(uint8_t type, std::string_view chainID, const common::Bytes& address,
                        uint64_t height, common::Writer& w, int64_t& n, common::Error& err) {
  if (err) return;
  std::string s;
  // Two hex digits per address byte; the 64 is an estimate for the rest. Reserving only saves
  // reallocations, so a low guess does no harm, here or in the other builders.
  s.reserve(64 + chainID.size() + 2 * address.size());
  beginSignBytes(s, chainID, type);
  s.append("\"address\":\"");
  appendHex(s, address);
  s.append("\",\"height\":");
  appendUint(s, height);
  // Closes the inner object, the tx array and the outer object that beginSignBytes opened.
  s.append("}]}");
  writeOut(s, w, n, err);
}

// "<name>{%X,%v,%v}" of the two validator-address kinds.
std::string addressHeightString(const char* name, const common::Bytes& address, uint64_t height,
                                const account::SignatureEd25519& signature) {
  std::string out = name;
  out.push_back('{');
  appendHex(out, address);
  out.push_back(',');
  appendUint(out, height);
  out.push_back(',');
  out.append(signature.String());
  out.push_back('}');
  return out;
}

}  // namespace

// --- Inputs and outputs ---

common::Error TxInput::ValidateBasic() const { return validateInOut(Address, Amount); }

// Address 01AB, amount 5 and sequence 1 give {"address":"01AB","amount":5,"sequence":1}. Signature
// and PubKey are left out: a signature cannot cover itself, and adding either would change what
// has to be signed.
void TxInput::AppendSignBytes(std::string& out) const {
  appendAddressAmount(out, Address, Amount);
  out.append(",\"sequence\":");
  appendUint(out, Sequence);
  out.push_back('}');
}

void TxInput::WriteSignBytes(common::Writer& w, int64_t& n, common::Error& err) const {
  writeFragment(*this, w, n, err);
}

// Unlike the signed fragment, this shows the signature and the key as well, with <nil> for an
// absent one.
std::string TxInput::String() const {
  std::string out = "TxInput{";
  appendHex(out, Address);
  out.push_back(',');
  appendUint(out, Amount);
  out.push_back(',');
  appendUint(out, Sequence);
  out.push_back(',');
  out.append(ptrString(Signature));
  out.push_back(',');
  out.append(ptrString(PubKey));
  out.push_back('}');
  return out;
}

common::Error TxOutput::ValidateBasic() const { return validateInOut(Address, Amount); }

// With no sequence key, an output's fragment differs from an input's even for equal address and
// amount.
void TxOutput::AppendSignBytes(std::string& out) const {
  appendAddressAmount(out, Address, Amount);
  out.push_back('}');
}

void TxOutput::WriteSignBytes(common::Writer& w, int64_t& n, common::Error& err) const {
  writeFragment(*this, w, n, err);
}

std::string TxOutput::String() const {
  std::string out = "TxOutput{";
  appendHex(out, Address);
  out.push_back(',');
  appendUint(out, Amount);
  out.push_back('}');
  return out;
}

// --- SendTx ---

common::Error SendTx::AfterDecode() const {
  // Inputs go first, so a transaction with absent members in both lists reports ErrTxAbsentInput.
  // WriteSignBytes makes the same check itself and does not rely on this having run.
  if (auto e = noAbsent(Inputs, ErrTxAbsentInput)) return e;
  return noAbsent(Outputs, ErrTxAbsentOutput);
}

void SendTx::WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                            common::Error& err) const {
  if (err) return;
  std::string s;
  s.reserve(64 + chainID.size() + 96 * (Inputs.size() + Outputs.size()));
  beginSignBytes(s, chainID, TxTypeSend);
  s.append("\"inputs\":[");
  if (auto e = appendFragments(s, Inputs, ErrTxAbsentInput)) {
    // Returning here drops the half-built text; w and n have not been touched.
    err = e;
    return;
  }
  s.append("],\"outputs\":[");
  if (auto e = appendFragments(s, Outputs, ErrTxAbsentOutput)) {
    err = e;
    return;
  }
  // The first bracket ends the outputs list, the remaining }]} ends what beginSignBytes opened.
  s.append("]}]}");
  writeOut(s, w, n, err);
}

std::string SendTx::String() const {
  return "SendTx{" + listString(Inputs) + " -> " + listString(Outputs) + "}";
}

// --- CallTx ---

common::Error CallTx::AfterDecode() const { return Input ? common::Error() : ErrTxAbsentInput; }

void CallTx::WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                            common::Error& err) const {
  if (err) return;
  // Input is dereferenced below, and a transaction put together in code has not been through
  // AfterDecode, so the check is needed here too.
  if (!Input) {
    err = ErrTxAbsentInput;
    return;
  }
  std::string s;
  s.reserve(160 + chainID.size() + 2 * (Address.size() + Data.size()));
  beginSignBytes(s, chainID, TxTypeCall);
  s.append("\"address\":\"");
  // Sign bytes use upper-case hex while String prints the same fields in lower case, so the
  // printed text cannot be pasted into the signed form. An empty Address still writes its key,
  // with "" as the value.
  appendHex(s, Address);
  s.append("\",\"data\":\"");
  appendHex(s, Data);
  s.append("\",\"fee\":");
  appendUint(s, Fee);
  s.append(",\"gas_limit\":");
  appendUint(s, GasLimit);
  // The single input is written as a bare object, not as a list of one.
  s.append(",\"input\":");
  Input->AppendSignBytes(s);
  s.append("}]}");
  writeOut(s, w, n, err);
}

std::string CallTx::String() const {
  std::string out = "CallTx{" + ptrString(Input) + " -> ";
  // Lower case has to be asked for, since appendHex defaults to upper case.
  appendHex(out, Address, kHexLower);
  out.append(": ");
  appendHex(out, Data, kHexLower);
  out.push_back('}');
  return out;
}

// --- NameTx ---

common::Error NameTx::AfterDecode() const { return Input ? common::Error() : ErrTxAbsentInput; }

void NameTx::WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                            common::Error& err) const {
  if (err) return;
  if (!Input) {
    err = ErrTxAbsentInput;
    return;
  }
  std::string s;
  // Escaping can make Data and Name longer than counted here; the string then simply grows.
  s.reserve(160 + chainID.size() + Name.size() + Data.size());
  beginSignBytes(s, chainID, TxTypeName);
  s.append("\"data\":");
  // Data is text in this kind and goes in as an escaped JSON string, whereas CallTx writes its
  // Data as hex. Name is treated the same way below.
  binary::AppendJSONString(s, Data);
  s.append(",\"fee\":");
  appendUint(s, Fee);
  s.append(",\"input\":");
  Input->AppendSignBytes(s);
  s.append(",\"name\":");
  binary::AppendJSONString(s, Name);
  s.append("}]}");
  writeOut(s, w, n, err);
}

std::string NameTx::String() const {
  return "NameTx{" + ptrString(Input) + " -> " + Name + ": " + Data + "}";
}

common::Error NameTx::ValidateStrings() const {
  // The first failing check decides the message. Lengths are counted in bytes and a value exactly
  // at its limit passes. They come before the character checks, whose messages quote the whole
  // Name or Data, so the quoted text is never longer than the limit.
  if (Name.empty()) return common::Error("Name must not be empty");
  if (Name.size() > MaxNameLength)
    return common::Errorf("Name is too long. Max %llu bytes",
                          static_cast<unsigned long long>(MaxNameLength));
  if (Data.size() > MaxDataLength)
    return common::Errorf("Data is too long. Max %llu bytes",
                          static_cast<unsigned long long>(MaxDataLength));
  if (!validateNameRegEntryName(Name))
    return common::Error("Invalid characters found in NameTx.Name (" + Name +
                         "). Only alphanumeric, underscores, and forward slashes allowed");
  if (!validateNameRegEntryData(Data))
    return common::Error("Invalid characters found in NameTx.Data (" + Data +
                         "). Only the kind of things found in a JSON file are allowed");
  return common::Error();
}

// The cost grows with the data alone: 10 bytes of Data give 42, and empty Data still gives 32. The
// length of Name does not count.
uint64_t NameTx::BaseEntryCost() const { return 32 + Data.size(); }

// --- BondTx ---

common::Error BondTx::AfterDecode() const {
  // UnbondTo holds outputs, so an absent member there is reported as ErrTxAbsentOutput, after the
  // inputs have passed.
  if (auto e = noAbsent(Inputs, ErrTxAbsentInput)) return e;
  return noAbsent(UnbondTo, ErrTxAbsentOutput);
}

void BondTx::WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                            common::Error& err) const {
  if (err) return;
  std::string s;
  // The key is counted at two hex digits per byte and each input or output at a rough 96
  // characters.
  s.reserve(128 + chainID.size() + 2 * PubKey.bytes.size() +
            96 * (Inputs.size() + UnbondTo.size()));
  beginSignBytes(s, chainID, TxTypeBond);
  s.append("\"inputs\":[");
  if (auto e = appendFragments(s, Inputs, ErrTxAbsentInput)) {
    err = e;
    return;
  }
  // The key's JSON codec form, [1,"<hex>"]. Written here with the kind's fixed byte so the
  // bytes never depend on the registry.
  s.append("],\"pub_key\":[");
  appendUint(s, account::kTypeByteEd25519);
  s.append(",\"");
  appendHex(s, PubKey.bytes);
  // Closes the hex string and the key's array before the next list opens.
  s.append("\"],\"unbond_to\":[");
  if (auto e = appendFragments(s, UnbondTo, ErrTxAbsentOutput)) {
    err = e;
    return;
  }
  s.append("]}]}");
  writeOut(s, w, n, err);
}

std::string BondTx::String() const {
  return "BondTx{" + PubKey.String() + ": " + listString(Inputs) + " -> " + listString(UnbondTo) +
         "}";
}

// --- UnbondTx, RebondTx ---

void UnbondTx::WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                              common::Error& err) const {
  // The type number is all that separates this text from a RebondTx with the same address and
  // height, and it keeps a signature for one from fitting the other. The Signature field itself is
  // not passed on, so it is not part of the text.
  writeAddressHeight(TxTypeUnbond, chainID, Address, Height, w, n, err);
}

std::string UnbondTx::String() const {
  return addressHeightString("UnbondTx", Address, Height, Signature);
}

void RebondTx::WriteSignBytes(std::string_view chainID, common::Writer& w, int64_t& n,
                              common::Error& err) const {
  writeAddressHeight(TxTypeRebond, chainID, Address, Height, w, n, err);
}

std::string RebondTx::String() const {
  return addressHeightString("RebondTx", Address, Height, Signature);
}

// --- DupeoutTx ---

void DupeoutTx::WriteSignBytes(std::string_view, common::Writer&, int64_t&, common::Error&) const {
  // Throws even when err is already set, unlike the other kinds, which return quietly. Code
  // handling any kind of transaction must go through TxIdentityBytes, which tests for this kind
  // first.
  throw common::Panic("DupeoutTx has no sign bytes");
}

std::string DupeoutTx::String() const {
  std::string out = "DupeoutTx{";
  // The address is in upper-case hex, while the block hashes inside the two votes print as decimal
  // lists.
  appendHex(out, Address);
  out.push_back(',');
  out.append(voteFieldsString(VoteA));
  out.push_back(',');
  out.append(voteFieldsString(VoteB));
  out.push_back('}');
  return out;
}

// --- Ids ---

common::Bytes TxIdentityBytes(std::string_view chainID, const Tx& tx) {
  // Evidence of double signing reaches the mempool and blocks like any transaction, but has
  // no sign bytes: its whole binary form identifies it instead, on every node alike.
  if (const auto* d = dynamic_cast<const DupeoutTx*>(&tx)) return binary::BinaryBytes(*d);
  // The chain id enters the identity only on this path. The branch above ignores it, so a
  // DupeoutTx has the same id whatever chain id is passed.
  return account::SignBytes(chainID, tx);
}

common::Bytes TxId(std::string_view chainID, const Tx& tx) {
  common::Bytes b = TxIdentityBytes(chainID, tx);
  // The id is a RIPEMD-160 digest, 20 bytes long.
  binary::DigestWriter d(binary::DigestWriter::kRipemd160);
  int64_t n = 0;
  common::Error err;
  // The bytes go through the codec's byte-slice writer, so the id is the digest of that encoding.
  // Writing them to the digest in another way could change every id.
  binary::WriteByteSlice(b, d, n, err);
  // There is no error result to return it through, so a failed write becomes a panic rather than a
  // digest over partial input.
  if (err) throw common::Panic(err.Message());
  return d.Sum();
}

}  // namespace types
