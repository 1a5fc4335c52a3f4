// Arbitrary bytes from a peer or a client, through the decoders of the records they send
// (transactions, blocks and their members, votes, proposals, parts, bit arrays), then through
// what a node does with a decoded record: hash it, take its id, print it, check it, cut it
// into parts, add a part to a set. Nothing may crash, leak or trip a sanitizer, and
// re-encoding a decoded record must be stable: encode(decode(encode(x))) == encode(x).
//
// The first input byte picks the record kind and the form (binary or JSON); the rest is the
// encoded record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/account/signable.h"
#include "engine/binary/binary.h"
#include "engine/common/bit_array.h"
#include "engine/config/config.h"
#include "engine/consensus/types/init.h"
#include "engine/consensus/types/proposal.h"
#include "engine/types/block.h"
#include "engine/types/part_set.h"
#include "engine/types/tx.h"
#include "engine/types/types_init.h"
#include "engine/types/vote.h"

namespace {

constexpr std::string_view kChain = "fuzz_chain";

// A broken invariant is a finding: stop with a crash the fuzzer records.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void CheckStableEncoding(const T& v) {
  common::Bytes once = binary::BinaryBytes(v);
  common::Error err;
  T again = binary::ReadBinaryBytes<T>(once, err);
  Check(!err);
  Check(binary::BinaryBytes(again) == once);
  // The JSON form must be readable by the JSON reader without crashing; it may refuse what
  // it cannot carry (text that is not UTF-8 comes back altered).
  binary::ReadJSON<T>(binary::JSONString(v), err);
}

void UseTx(const types::Tx& tx) {
  (void)types::TxId(kChain, tx);
  (void)types::TxIdentityBytes(kChain, tx);
  (void)tx.String();
  if (const auto* send = dynamic_cast<const types::SendTx*>(&tx)) {
    for (const auto& in : send->Inputs) (void)in->ValidateBasic();
    for (const auto& out : send->Outputs) (void)out->ValidateBasic();
  } else if (const auto* call = dynamic_cast<const types::CallTx*>(&tx)) {
    (void)call->Input->ValidateBasic();
  } else if (const auto* name = dynamic_cast<const types::NameTx*>(&tx)) {
    (void)name->Input->ValidateBasic();
    (void)name->ValidateStrings();
    (void)name->BaseEntryCost();
  } else if (const auto* bond = dynamic_cast<const types::BondTx*>(&tx)) {
    (void)bond->PubKey.ValidateBasic();
    for (const auto& in : bond->Inputs) (void)in->ValidateBasic();
    (void)bond->PubKey.VerifyBytes(account::SignBytes(kChain, tx), &bond->Signature);
  }
}

void UseBlock(const types::Block& b) {
  (void)b.ValidateBasic(kChain, 0, {}, types::PartSetHeader{}, common::Time());
  if (b.Header) {
    const types::Header& h = *b.Header;
    (void)b.ValidateBasic(h.ChainID, h.Height - 1, h.LastBlockHash, h.LastBlockParts,
                          common::Time());
  }
  common::Bytes hash = b.Hash();
  (void)b.HashesTo(hash);
  (void)b.String();
  (void)b.StringShort();
  (void)b.BitArray();
  if (b.Validation) (void)b.Validation->ValidateBasic();

  // What a proposer and a receiver do: cut it into parts, reassemble, decode, compare.
  auto parts = b.MakePartSet();
  auto [received, err] = types::NewPartSetFromHeader(parts->Header());
  Check(!err);
  for (uint64_t i = 0; i < parts->Total(); ++i) {
    auto [added, addErr] = received->AddPart(parts->GetPart(i));
    Check(added && !addErr);
  }
  Check(received->IsComplete());
  auto reader = received->GetReader();
  int64_t n = 0;
  types::Block back = binary::ReadBinary<types::Block>(*reader, n, err);
  Check(!err);
  Check(back.Hash() == hash);
  (void)types::NewBlockMeta(b, parts.get());
  CheckStableEncoding(b);
}

void UsePart(const types::PartSetHeader& header, const std::shared_ptr<types::Part>& part) {
  (void)header.String();
  (void)part->String();
  auto [ps, err] = types::NewPartSetFromHeader(header);
  if (err) return;
  auto [added, addErr] = ps->AddPart(part);
  (void)addErr;
  Check(!added || ps->GetPart(part->Index) == part);
  (void)ps->BitArray()->String();
  (void)ps->StringShort();
  if (ps->IsComplete()) {
    auto reader = ps->GetReader();
    uint8_t buf[512];
    common::Error readErr;
    while (!readErr) reader->Read(buf, sizeof buf, readErr);
  }
}

void UseBitArray(const common::BitArray& ba) {
  (void)ba.String();
  (void)ba.IsFull();
  (void)ba.PickRandom();
  auto copy = ba.Copy();
  auto inverse = ba.Not();
  (void)ba.Sub(*inverse);
  (void)ba.Or(*copy);
  (void)ba.And(*inverse);
  (void)copy->SetIndex(ba.Size() / 2, true);
  (void)ba.GetIndex(ba.Size());
}

template <class T>
bool DecodeBinary(common::ByteSpan in, T& out) {
  common::Error err;
  out = binary::ReadBinaryBytes<T>(in, err);
  return !err;
}

template <class T>
bool DecodeJSON(common::ByteSpan in, T& out) {
  common::Error err;
  out = binary::ReadJSON<T>(common::AsStringView(in), err);
  return !err;
}

template <class T>
bool Decode(bool json, common::ByteSpan in, T& out) {
  return json ? DecodeJSON(in, out) : DecodeBinary(in, out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  types::Init();
  consensus::types::Init();
  auto c = std::make_shared<config::MapConfig>();
  c->Set("chain_id", std::string(kChain));
  config::ApplyConfig(c);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const bool json = selector & 0x80;
  common::ByteSpan in(data + 1, size - 1);
  switch (selector & 0x0F) {
    case 0: {
      std::shared_ptr<types::Tx> tx;
      if (Decode(json, in, tx) && tx) {
        UseTx(*tx);
        CheckStableEncoding(tx);
      }
      break;
    }
    case 1: {
      types::Block b;
      if (Decode(json, in, b)) UseBlock(b);
      break;
    }
    case 2: {
      types::Vote v;
      if (Decode(json, in, v)) {
        (void)v.String();
        (void)account::SignBytes(kChain, v);
        (void)v.Copy();
        CheckStableEncoding(v);
      }
      break;
    }
    case 3: {
      consensus::types::Proposal p;
      if (Decode(json, in, p)) {
        (void)p.String();
        (void)account::SignBytes(kChain, p);
        CheckStableEncoding(p);
      }
      break;
    }
    case 4: {
      // A header and a part one after the other, as a receiver meets them.
      common::BytesReader r(in);
      int64_t n = 0;
      common::Error err;
      auto header = binary::ReadBinary<types::PartSetHeader>(r, n, err);
      auto part = std::make_shared<types::Part>(binary::ReadBinary<types::Part>(r, n, err));
      if (!err) {
        UsePart(header, part);
        CheckStableEncoding(*part);
      }
      break;
    }
    case 5: {
      common::BitArray ba;
      if (Decode(json, in, ba)) {
        UseBitArray(ba);
        CheckStableEncoding(ba);
      }
      break;
    }
    case 6: {
      types::Validation v;
      if (Decode(json, in, v)) {
        (void)v.ValidateBasic();
        (void)v.Hash();
        (void)v.BitArray();
        (void)v.StringIndented("  ");
        CheckStableEncoding(v);
      }
      break;
    }
    case 7: {
      types::Data d;
      if (Decode(json, in, d)) {
        (void)d.Hash();
        (void)d.StringIndented("");
        CheckStableEncoding(d);
      }
      break;
    }
    case 8: {
      types::BlockMeta m;
      if (Decode(json, in, m)) {
        if (m.Header) (void)m.Header->StringIndented("");
        CheckStableEncoding(m);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
