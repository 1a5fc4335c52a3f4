/*
 * Tests block part sets from both ends: cutting data into parts with trails, and rebuilding the
 * same set from nothing but its header. Cases that exchange parts build a full set from data, make
 * an empty set from its header and carry parts across through Received, so the full set is the
 * reference for what the other must hold. The rest pin the edge totals, the exact text forms and
 * the answers for an absent set.
 */
#include "engine/types/part_set.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/binary/hash.h"
#include "engine/common/bit_array.h"

namespace types {
namespace {

using common::Bytes;

Bytes Data(size_t len) {
  Bytes b(len);
  // i * 7 repeats every 256 bytes and 4096 is a multiple of 256, so without the i / 4096 term all
  // full parts would be equal and a mix-up would go unseen. With it part 1 starts with 1 and part
  // 2 with 2; the values wrap after 256 parts.
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  return b;
}

Bytes ReadAll(common::Reader& r) {
  Bytes out;
  // 1000 does not divide 4096, so full reads run across part borders: the fifth starts at offset
  // 4000, 96 bytes before the end of part 0.
  uint8_t buf[1000];
  for (;;) {
    common::Error err;
    size_t n = r.Read(buf, sizeof buf, err);
    // Appended before the error is looked at, so bytes delivered together with ErrEOF are kept.
    out.insert(out.end(), buf, buf + n);
    if (err) {
      EXPECT_EQ(err, common::ErrEOF);
      return out;
    }
  }
}

// A fresh copy of a part, without its kept hash, as a peer's message would carry it.
std::shared_ptr<Part> Received(const Part& p) {
  // Built field by field, which leaves hash_ empty: a test may change the copy, and its first
  // Hash() then follows the changed bytes.
  auto q = std::make_shared<Part>();
  q->Index = p.Index;
  q->Trail = p.Trail;
  q->Bytes = p.Bytes;
  return q;
}

TEST(PartSet, FromDataSizes) {
  // An exact multiple adds no empty last part: 3 * 4096 gives 3. (1 << 20) + 5 is 256 full parts
  // and 5 bytes, so 257.
  struct Case {
    size_t len;
    uint64_t total;
    size_t lastLen;
  } cases[] = {{1, 1, 1},    {4095, 1, 4095},     {4096, 1, 4096},
               {4097, 2, 1}, {3 * 4096, 3, 4096}, {(1 << 20) + 5, 257, 5}};
  for (const auto& c : cases) {
    Bytes data = Data(c.len);
    auto ps = NewPartSetFromData(data);
    ASSERT_EQ(ps->Total(), c.total) << c.len;
    EXPECT_EQ(ps->Count(), c.total);
    EXPECT_TRUE(ps->IsComplete());
    EXPECT_TRUE(ps->BitArray()->IsFull());

    // Collected in index order, to rebuild the root without the trails.
    std::vector<Bytes> hashes;
    for (uint64_t i = 0; i < c.total; ++i) {
      auto part = ps->GetPart(i);
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(part->Index, i);
      EXPECT_EQ(part->Bytes.size(), i + 1 == c.total ? c.lastLen : kPartSize) << c.len;
      EXPECT_EQ(part->Hash(), binary::Sha256(part->Bytes));
      EXPECT_TRUE(merkle::VerifyHashTrail(i, c.total, part->Hash(), part->Trail, ps->Hash()));
      hashes.push_back(part->Hash());
    }
    EXPECT_EQ(ps->Hash(), merkle::HashFromHashes(hashes));
    EXPECT_EQ(ReadAll(*ps->GetReader()), data) << c.len;
    EXPECT_EQ(ps->StringShort(),
              common::Fmt("(%d of %d)", static_cast<int>(c.total), static_cast<int>(c.total)));
  }

  // A single part: empty trail, and the root is the hash of the data itself.
  Bytes one = Data(4096);
  auto ps = NewPartSetFromData(one);
  EXPECT_TRUE(ps->GetPart(0)->Trail.empty());
  EXPECT_EQ(ps->Hash(), binary::Sha256(one));
}

TEST(PartSet, ThreePartTrails) {
  // Three leaves make an uneven tree: parts 0 and 1 are paired first and part 2 joins at the top.
  // Its trail therefore has one hash and the others two, nearest sibling first.
  auto ps = NewPartSetFromData(Data(3 * 4096 - 10));
  auto p0 = ps->GetPart(0), p1 = ps->GetPart(1), p2 = ps->GetPart(2);
  Bytes left = merkle::HashFromTwoHashes(p0->Hash(), p1->Hash());
  EXPECT_EQ(p0->Trail, (std::vector<Bytes>{p1->Hash(), p2->Hash()}));
  EXPECT_EQ(p1->Trail, (std::vector<Bytes>{p0->Hash(), p2->Hash()}));
  EXPECT_EQ(p2->Trail, (std::vector<Bytes>{left}));
  EXPECT_EQ(ps->Hash(), merkle::HashFromTwoHashes(left, p2->Hash()));
}

TEST(PartSet, AddPartCheckOrder) {
  auto full = NewPartSetFromData(Data(3 * 4096));
  auto [ps, err] = NewPartSetFromHeader(full->Header());
  ASSERT_FALSE(err);
  ASSERT_TRUE(ps->HasHeader(full->Header()));

  auto tampered = Received(*full->GetPart(1));
  // Index and trail stay valid, so only a hash taken from the bytes can expose the change.
  tampered->Bytes[100] ^= 0x01;
  auto extraTrail = Received(*full->GetPart(1));
  extraTrail->Trail.insert(extraTrail->Trail.begin(), Bytes(32, 0));
  auto shortTrail = Received(*full->GetPart(1));
  shortTrail->Trail.pop_back();
  auto wrongIndex = Received(*full->GetPart(1));
  // Index 2 is in range and its slot is still empty when this is offered, so the refusal comes
  // from the trail check, which ties a part to its position.
  wrongIndex->Index = 2;
  auto pastEnd = Received(*full->GetPart(2));
  pastEnd->Index = 3;
  pastEnd->Trail.clear();  // bad too, but the index is looked at first
  auto dupTampered = Received(*full->GetPart(0));
  dupTampered->Bytes[0] ^= 0xFF;

  // The steps act on one set, so their order matters. count is the running number of held parts,
  // and the bad copies of part 1 must come before the good one, or the held slot would answer
  // (false, no error) instead.
  struct Step {
    const char* name;
    std::shared_ptr<Part> part;
    bool added;
    common::Error err;
    uint64_t count;
  } steps[] = {
      {"first part 0", Received(*full->GetPart(0)), true, {}, 1},
      {"part 0 again", Received(*full->GetPart(0)), false, {}, 1},
      {"held slot wins over a bad trail", dupTampered, false, {}, 1},
      {"index equal to total", pastEnd, false, ErrPartSetUnexpectedIndex, 1},
      {"changed bytes", tampered, false, ErrPartSetInvalidTrail, 1},
      {"extra trail element", extraTrail, false, ErrPartSetInvalidTrail, 1},
      {"missing trail element", shortTrail, false, ErrPartSetInvalidTrail, 1},
      {"proof for another index", wrongIndex, false, ErrPartSetInvalidTrail, 1},
      {"null part", nullptr, false, ErrPartSetInvalidTrail, 1},
      {"part 2", Received(*full->GetPart(2)), true, {}, 2},
      {"part 1", Received(*full->GetPart(1)), true, {}, 3},
  };
  for (const auto& s : steps) {
    auto [added, e] = ps->AddPart(s.part);
    EXPECT_EQ(added, s.added) << s.name;
    EXPECT_EQ(e, s.err) << s.name << ": " << e.String();
    EXPECT_EQ(ps->Count(), s.count) << s.name;
    auto bits = ps->BitArray();
    // Bits and slots must agree after refused parts too.
    for (uint64_t i = 0; i < 3; ++i)
      EXPECT_EQ(bits->GetIndex(i), ps->GetPart(i) != nullptr) << s.name << " " << i;
  }
  // The tampered duplicate did not replace the held part.
  EXPECT_EQ(ps->GetPart(0)->Bytes, full->GetPart(0)->Bytes);
  EXPECT_TRUE(ps->IsComplete());
  // The parts arrived as 0, 2, 1 but must read back in index order.
  EXPECT_EQ(ReadAll(*ps->GetReader()), ReadAll(*full->GetReader()));
}

TEST(PartSet, FromHeaderEdges) {
  // Zero parts held out of zero expected is complete at once, and even index 0 is out of range,
  // since 0 is not below 0.
  auto [empty, err] = NewPartSetFromHeader(PartSetHeader{});
  ASSERT_FALSE(err);
  EXPECT_TRUE(empty->IsComplete());
  auto part = std::make_shared<Part>();
  part->Bytes = Data(10);
  EXPECT_EQ(empty->AddPart(part).second, ErrPartSetUnexpectedIndex);
  EXPECT_EQ(empty->GetPart(0), nullptr);

  // The limit is inclusive: 65536 parts are accepted, 65537 refused.
  auto [big, bigErr] = NewPartSetFromHeader(PartSetHeader{kMaxPartSetTotal, Bytes(32, 1)});
  ASSERT_FALSE(bigErr);
  EXPECT_EQ(big->Total(), kMaxPartSetTotal);
  EXPECT_EQ(big->BitArray()->Size(), kMaxPartSetTotal);
  auto [huge, hugeErr] = NewPartSetFromHeader(PartSetHeader{kMaxPartSetTotal + 1, Bytes(32, 1)});
  EXPECT_EQ(huge, nullptr);
  EXPECT_EQ(hugeErr, ErrPartSetTooManyParts);
  auto [max, maxErr] = NewPartSetFromHeader(PartSetHeader{~0ULL, {}});
  EXPECT_EQ(max, nullptr);
  EXPECT_EQ(maxErr, ErrPartSetTooManyParts);

  // big holds no parts. The abort is a thrown common::Panic, so it can be caught here; ADD_FAILURE
  // reports a call that returns.
  try {
    big->GetReader();
    ADD_FAILURE() << "no abort";
  } catch (const common::Panic& p) {
    EXPECT_STREQ(p.what(), "Cannot GetReader() on incomplete PartSet");
  }
}

TEST(PartSet, HeaderForms) {
  PartSetHeader zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE((PartSetHeader{0, Bytes{1}}.IsZero()));
  EXPECT_EQ(zero.String(), "PartSet{T:0 000000000000}");
  PartSetHeader h{12, Data(32)};
  // Data(32) begins with multiples of 7: 0, 7, 14, 21, 28, 35, which is 00 07 0E 15 1C 23 in hex.
  EXPECT_EQ(h.String(), "PartSet{T:12 00070E151C23}");
  EXPECT_TRUE(h.Equals(PartSetHeader{12, Data(32)}));
  EXPECT_FALSE(h.Equals(PartSetHeader{11, Data(32)}));
  // Data(31) is a prefix of Data(32), so comparing just the shared bytes would wrongly match.
  EXPECT_FALSE(h.Equals(PartSetHeader{12, Data(31)}));

  auto sign = [](const PartSetHeader& x) {
    common::BufferWriter w;
    int64_t n = 0;
    common::Error err;
    x.WriteSignBytes(w, n, err);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, static_cast<int64_t>(w.bytes().size()));
    return std::string(w.bytes().begin(), w.bytes().end());
  };
  EXPECT_EQ(sign(zero), R"({"hash":"","total":0})");
  EXPECT_EQ(sign(PartSetHeader{3, Bytes{0xAB, 0x01}}), R"({"hash":"AB01","total":3})");

  // The absent set.
  EXPECT_TRUE(PartSetHeaderOf(nullptr).Equals(zero));
  // An absent set reports the zero header yet does not have it, so comparing PartSetHeaderOf with
  // a header cannot replace this call.
  EXPECT_FALSE(PartSetHasHeader(nullptr, zero));
  EXPECT_FALSE(PartSetHashesTo(nullptr, {}));
  EXPECT_EQ(PartSetStringShort(nullptr), "nil-PartSet");
  auto ps = NewPartSetFromData(Data(5));
  EXPECT_TRUE(PartSetHashesTo(ps.get(), ps->Hash()));
  EXPECT_FALSE(PartSetHashesTo(ps.get(), Bytes(32, 0)));
}

TEST(PartSet, PartString) {
  Part p;
  p.Index = 2;
  p.Trail = {Bytes{0xAA, 0x01}, Bytes{0xBB}};
  p.Bytes = Data(100);
  EXPECT_EQ(p.StringIndented("> "), "Part{\n>   Index: 2\n>   Trail:\n>     AA01\n>     BB\n> }");
  p.Trail.clear();
  // An empty trail still leaves its own line, holding only the four blanks of indent.
  EXPECT_EQ(p.String(), "Part{\n  Index: 2\n  Trail:\n    \n}");
}

TEST(PartSet, BitArrayIsACopy) {
  auto [ps, err] = NewPartSetFromHeader(NewPartSetFromData(Data(5000))->Header());
  ASSERT_FALSE(err);
  auto bits = ps->BitArray();
  // Setting a bit in the returned array must change neither the set's own bits nor its count.
  bits->SetIndex(0, true);
  EXPECT_FALSE(ps->BitArray()->GetIndex(0));
  EXPECT_EQ(ps->Count(), 0u);
}

// Gossip threads read the set while parts arrive from several peers at once.
TEST(PartSet, ConcurrentAddAndRead) {
  Bytes data = Data(64 * 4096 + 1);
  auto full = NewPartSetFromData(data);
  // Not a structured binding: the threads capture the set, which clang 14 refuses for one.
  auto made = NewPartSetFromHeader(full->Header());
  ASSERT_FALSE(made.second);
  std::shared_ptr<PartSet> ps = made.first;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < full->Total(); ++i) {
        // There are 65 parts, and 7 shares no factor with 65, so each thread visits every index
        // once. Starts lie 13 apart: thread 1 goes 13, 20, 27 and so on.
        uint64_t k = (i * 7 + t * 13) % full->Total();
        if (ps->AddPart(Received(*full->GetPart(k))).first) ++added;
        ps->BitArray();
        // Several threads may hash the same held part at once, so this also exercises its lazily
        // kept hash.
        if (auto got = ps->GetPart(k)) got->Hash();
        ps->Count();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads make 260 offers for 65 slots; exactly one offer per slot may report true.
  EXPECT_EQ(added.load(), static_cast<int>(full->Total()));
  EXPECT_TRUE(ps->IsComplete());
  EXPECT_TRUE(ps->BitArray()->IsFull());
  EXPECT_EQ(ReadAll(*ps->GetReader()), data);
}

}  // namespace
}  // namespace types
