// Encoding and decoding a record of a dozen mixed fields, in bytes per second, beside a bare
// memcpy of the same bytes (the floor).
#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/binary/binary.h"

namespace {

// Measures the binary codec on one fixed record, with a JSON round trip beside it. Each struct
// lists its members in a constexpr Fields() tuple of names and member pointers, which tells the
// codec what to read and write. Sample() builds the same value for every benchmark, so the encode,
// decode and memcpy rates count the same encoded bytes and can be compared directly. The JSON rate
// counts JSON text instead, so it stands apart from the other three.
struct Input {
  common::Bytes Address;
  uint64_t Amount = 0;
  int64_t Sequence = 0;
  static constexpr auto Fields() {
    return std::make_tuple(binary::Field("address", &Input::Address),
                           binary::Field("amount", &Input::Amount),
                           binary::Field("sequence", &Input::Sequence, binary::kVarint));
  }
};

struct Record {
  int64_t Height = 0;
  int64_t Round = 0;
  uint8_t Type = 0;
  uint64_t Fee = 0;
  uint64_t GasLimit = 0;
  bool Flag = false;
  std::string ChainID;
  common::Bytes Hash;
  common::Bytes Data;
  common::Time Time;
  std::vector<Input> Inputs;
  uint32_t Total = 0;
  static constexpr auto Fields() {
    return std::make_tuple(
        binary::Field("height", &Record::Height, binary::kVarint),
        binary::Field("round", &Record::Round, binary::kVarint),
        binary::Field("type", &Record::Type), binary::Field("fee", &Record::Fee),
        binary::Field("gas_limit", &Record::GasLimit), binary::Field("flag", &Record::Flag),
        binary::Field("chain_id", &Record::ChainID), binary::Field("hash", &Record::Hash),
        binary::Field("data", &Record::Data), binary::Field("time", &Record::Time),
        binary::Field("inputs", &Record::Inputs), binary::Field("total", &Record::Total));
  }
};

// The values are constants, so every run encodes the same bytes. Two inputs make the codec go
// through a nested struct inside a vector, and the time has a part below the second: 1700000000 s
// plus 123456789 ns.
Record Sample() {
  Record r;
  r.Height = 123456;
  r.Round = 2;
  r.Type = 1;
  r.Fee = 10;
  r.GasLimit = 1000000;
  r.Flag = true;
  r.ChainID = "kelvodb-bench-chain";
  r.Hash = common::Bytes(32, 0xAB);
  r.Data = common::Bytes(64, 0x11);
  r.Time = common::Time::FromUnixNano(1700000000123456789);
  r.Inputs = {Input{common::Bytes(20, 1), 1000, 5}, Input{common::Bytes(20, 2), 2000, 6}};
  r.Total = 7;
  return r;
}

void BM_Encode(benchmark::State& state) {
  Record r = Sample();
  size_t bytes = 0;
  for (auto _ : state) {
    common::BufferWriter w(256);
    // Starts at zero for each record, so adding it to bytes after the write counts that record
    // once.
    int64_t n = 0;
    common::Error err;
    binary::WriteBinary(r, w, n, err);
    bytes += static_cast<size_t>(n);
    benchmark::DoNotOptimize(w.bytes().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  common::Bytes enc = binary::BinaryBytes(Sample());
  for (auto _ : state) {
    common::Error err;
    // A new Record per iteration keeps the cost of filling its string, byte and vector members
    // inside the timing.
    Record r = binary::ReadBinaryBytes<Record>(enc, err);
    benchmark::DoNotOptimize(r.Height);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
}
BENCHMARK(BM_Decode);

void BM_MemcpyFloor(benchmark::State& state) {
  common::Bytes enc = binary::BinaryBytes(Sample());
  // Sized once before the loop, so the floor holds the copy and no allocation.
  common::Bytes dst(enc.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), enc.data(), enc.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
}
BENCHMARK(BM_MemcpyFloor);

void BM_JSONWriteRead(benchmark::State& state) {
  Record r = Sample();
  for (auto _ : state) {
    std::string js = binary::JSONString(r);
    common::Error err;
    Record back = binary::ReadJSON<Record>(js, err);
    benchmark::DoNotOptimize(back.Height);
    // Adds this text's length to the running total; the text is counted once although it is both
    // written and read.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(js.size()));
  }
}
BENCHMARK(BM_JSONWriteRead);

}  // namespace

BENCHMARK_MAIN();
