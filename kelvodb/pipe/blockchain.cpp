/*
 * Answers queries about the chain from the block store, the configuration and a genesis hash
 * handed in at construction. A block list query first turns its height conditions into a window of
 * heights, so that only metas inside it need loading. The conditions left over become a filter
 * that is applied to each loaded meta. The walk runs from the newest height downwards and stops
 * after a fixed number of heights.
 */
#include <algorithm>
#include <cctype>

#include "kelvodb/pipe/pipe_internal.h"

namespace kelvodb::pipe {

namespace {

// The most block metas one query answers.
constexpr uint64_t kMaxBlockMetas = 50;

// Ignores case, in line with the filter factory, which looks up field names in lower case.
bool isHeightField(const std::string& field) {
  static constexpr std::string_view kHeight = "height";
  if (field.size() != kHeight.size()) return false;
  for (size_t i = 0; i < field.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(field[i])) != kHeight[i]) return false;
  }
  return true;
}

// Applies one height condition to the window [min, max]. A bound narrows the window when it
// lies inside it or on its edge (">=" max leaves max alone, "<=" min leaves min alone);
// bounds outside the window change nothing.
common::Error applyHeight(const FilterData& f, uint64_t height, uint64_t& min, uint64_t& max) {
  uint64_t v = 0;
  if (f.Value == "min") {
    v = 0;
  } else if (f.Value == "max") {
    v = height;
  } else if (!ParseUint64(f.Value, v)) {
    return common::Error("Wrong value type");
  }
  // Moves min up only while the window stays non-empty. With a window of 0 to 10, a bound of 3
  // gives 3 to 10.
  auto lowerBound = [&](uint64_t w) {
    if (min < w && w <= max) min = w;
  };
  auto upperBound = [&](uint64_t w) {
    if (min <= w && w < max) max = w;
  };
  if (f.Op == "==") {
    // An exact height beyond the chain is an error, whereas a range bound beyond it is simply
    // ignored.
    if (v > height) {
      return common::Errorf("No such block: %llu (chain height: %llu\n",
                            static_cast<unsigned long long>(v),
                            static_cast<unsigned long long>(height));
    }
    min = v;
    max = v;
  } else if (f.Op == "<") {
    // The window's ends are inclusive, so a strict operator moves by one: "<" 5 on a window of 0
    // to 10 gives 0 to 4. For v = 0 the subtraction would wrap around to the largest number.
    if (v > 0) upperBound(v - 1);  // below 0 there is nothing to narrow to
  } else if (f.Op == "<=") {
    upperBound(v);
  } else if (f.Op == ">") {
    // The largest 64-bit value has no successor; adding 1 would wrap to 0.
    if (v < UINT64_MAX) lowerBound(v + 1);
  } else if (f.Op == ">=") {
    lowerBound(v);
  } else {
    return common::Error("Operator not supported");
  }
  return common::Error();
}

}  // namespace

// Takes the list by value because it is consumed on the way; what remains goes into rest. With
// height 10 and the conditions height >= 3, x, height <= 7, the first sets min to 3, the last
// moves into its place and sets max to 7, and x is left over.
Result<HeightWindow> getHeightMinMax(std::vector<FilterData> filters, uint64_t height) {
  HeightWindow w;
  w.max = height;
  // A height condition is applied and replaced by the last condition of the list, which is
  // looked at next: the order in which contradicting conditions take effect depends on it.
  size_t i = 0;
  while (i < filters.size()) {
    if (!isHeightField(filters[i].Field)) {
      ++i;
      continue;
    }
    if (common::Error err = applyHeight(filters[i], height, w.min, w.max)) return {{}, err};
    // The index stays where it is, since the condition moved here has not been looked at yet.
    filters[i] = std::move(filters.back());
    filters.pop_back();
  }
  if (w.max < w.min) w.max = w.min;
  w.rest = std::move(filters);
  return {std::move(w), common::Error()};
}

namespace detail {

// The genesis hash is kept together with its error, so a failure to obtain it shows up when
// GenesisHash or Info is called and not here.
blockchain::blockchain(std::shared_ptr<::blockchain::BlockStore> store,
                       Result<common::Bytes> genesisHash)
    : blockStore_(std::move(store)),
      filterFactory_(NewFilterFactory()),
      genesisHash_(std::move(genesisHash)) {
  filterFactory_->RegisterFilterPool("height",
                                     [] { return std::make_unique<BlockHeightFilter>(); });
}

Result<std::shared_ptr<types::Block>> blockchain::Block(uint64_t height) {
  if (height == 0) return {nullptr, common::Error("height must be greater than 0")};
  if (height > blockStore_->Height()) {
    return {nullptr, common::Error("height must be less than the current blockchain height")};
  }
  return {blockStore_->LoadBlock(height), common::Error()};
}

Result<pipe::Blocks> blockchain::Blocks(const std::vector<FilterData>& filters) {
  uint64_t height = blockStore_->Height();
  pipe::Blocks out;
  // An empty chain answers with an empty list before the conditions are read, so even a malformed
  // one gives no error here.
  if (height == 0) return {std::move(out), common::Error()};
  HeightWindow w;
  w.max = height;
  if (!filters.empty()) {
    auto [got, err] = getHeightMinMax(filters, height);
    if (err) return {{}, common::Error("Error in query: " + err.Message())};
    w = std::move(got);
  }
  // With no conditions left, this is a filter that matches everything.
  auto [filter, ferr] = filterFactory_->NewFilter(w.rest);
  if (ferr) return {{}, common::Error("Fel i förfrågan. Helskumt...: " + ferr.Message())};
  // Blocks start at height 1. The lower limit of 1 also ends the loop in time: h is unsigned, and
  // going below 0 would wrap around.
  uint64_t lowest = std::max<uint64_t>(w.min, 1);
  uint64_t visited = 0;
  // The limit counts heights visited, not metas matched. For a window of 1 to 200 the walk covers
  // 200 down to 151.
  for (uint64_t h = w.max; h >= lowest && visited < kMaxBlockMetas; --h, ++visited) {
    std::shared_ptr<types::BlockMeta> meta = blockStore_->LoadBlockMeta(h);
    if (filter->Match(FilterSubject{nullptr, meta.get()})) out.BlockMetas.push_back(meta);
  }
  out.MinHeight = w.min;
  out.MaxHeight = w.max;
  return {std::move(out), common::Error()};
}

Result<std::string> blockchain::ChainId() { return {configString("chain_id"), common::Error()}; }

Result<common::Bytes> blockchain::GenesisHash() { return genesisHash_; }

Result<BlockchainInfo> blockchain::Info() {
  if (genesisHash_.err) return {{}, genesisHash_.err};
  BlockchainInfo info;
  info.ChainId = configString("chain_id");
  info.GenesisHash = genesisHash_.value;
  info.LatestBlockHeight = blockStore_->Height();
  // At height 0 there is no block to load, and LatestBlock stays unset.
  if (info.LatestBlockHeight > 0)
    info.LatestBlock = blockStore_->LoadBlockMeta(info.LatestBlockHeight);
  return {std::move(info), common::Error()};
}

// On an empty chain this passes height 0 to Block and so returns its error.
Result<std::shared_ptr<types::Block>> blockchain::LatestBlock() {
  return Block(blockStore_->Height());
}

Result<uint64_t> blockchain::LatestBlockHeight() {
  return {blockStore_->Height(), common::Error()};
}

}  // namespace detail

}  // namespace kelvodb::pipe
