// Heap: a binary min-heap whose tie-breaking is part of consensus (the proposer rotation takes
// its root), so the sift rules are fixed here instead of borrowed from std::push_heap:
//  - sifting up stops at a parent of equal priority;
//  - sifting down picks the right child of two equal children and never moves below an equal
//    child.
// A heap is only ever built by Push in the caller's order. No lock: callers serialise access.
//
// P is the priority type; it provides `bool Less(const P& other) const`.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace common {

template <class V, class P>
class Heap {
 public:
  int64_t Len() const { return static_cast<int64_t>(pq_.size()); }

  void Push(V value, P priority) {
    pq_.push_back(Item{std::move(value), std::move(priority)});
    up(static_cast<int64_t>(pq_.size()) - 1);
  }

  // The root's value, or nullopt when empty.
  std::optional<V> Peek() const {
    if (pq_.empty()) return std::nullopt;
    return pq_[0].value;
  }

  // REQUIRES: Len() > 0.
  V Pop() {
    int64_t n = static_cast<int64_t>(pq_.size()) - 1;
    std::swap(pq_[0], pq_[static_cast<size_t>(n)]);
    down(0, n);
    V v = std::move(pq_.back().value);
    pq_.pop_back();
    return v;
  }

  // Replaces value and priority of the root and restores order. REQUIRES: Len() > 0.
  void Update(V value, P priority) {
    pq_[0].value = std::move(value);
    pq_[0].priority = std::move(priority);
    down(0, static_cast<int64_t>(pq_.size()));
    up(0);
  }

 private:
  struct Item {
    V value;
    P priority;
  };

  bool less(int64_t i, int64_t j) const {
    return pq_[static_cast<size_t>(i)].priority.Less(pq_[static_cast<size_t>(j)].priority);
  }
  void swap(int64_t i, int64_t j) {
    std::swap(pq_[static_cast<size_t>(i)], pq_[static_cast<size_t>(j)]);
  }

  // Signed arithmetic: the parent of position 0 is 0 itself.
  void up(int64_t j) {
    for (;;) {
      int64_t i = (j - 1) / 2;
      if (i == j || !less(j, i)) break;
      swap(i, j);
      j = i;
    }
  }

  void down(int64_t i, int64_t n) {
    for (;;) {
      int64_t j1 = 2 * i + 1;
      if (j1 >= n || j1 < 0) break;
      int64_t j = j1;
      if (int64_t j2 = j1 + 1; j2 < n && !less(j1, j2)) j = j2;
      if (!less(j, i)) break;
      swap(i, j);
      i = j;
    }
  }

  std::vector<Item> pq_;
};

}  // namespace common
