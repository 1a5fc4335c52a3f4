// A value computed on first use and kept, for the memoised hashes of records that several
// threads read at once (parts, validations, block data).
#pragma once

#include <atomic>
#include <mutex>

namespace types {

// The first Get computes the value under a lock; later ones read it without locking. A copy
// of a record keeps what its source had computed so far, as the record's other fields do.
template <class T>
class LazyValue {
 public:
  LazyValue() = default;
  LazyValue(const LazyValue& o) { CopyFrom(o); }
  LazyValue& operator=(const LazyValue& o) {
    if (this != &o) {
      std::scoped_lock lock(mu_);
      ready_.store(false, std::memory_order_relaxed);
      CopyFrom(o);
    }
    return *this;
  }

  // The kept value, computed with compute() on the first call.
  template <class F>
  const T& Get(F&& compute) const {
    if (ready_.load(std::memory_order_acquire)) return value_;
    std::scoped_lock lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_ = compute();
      ready_.store(true, std::memory_order_release);
    }
    return value_;
  }

  // The kept value, or null before the first Get.
  const T* Peek() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

  // Keeps v unless a value is kept already.
  void Seed(T v) const {
    std::scoped_lock lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_ = std::move(v);
      ready_.store(true, std::memory_order_release);
    }
  }

 private:
  void CopyFrom(const LazyValue& o) {
    // A kept value never changes, so it can be read without the source's lock.
    if (o.ready_.load(std::memory_order_acquire)) {
      value_ = o.value_;
      ready_.store(true, std::memory_order_release);
    }
  }

  mutable std::mutex mu_;
  mutable T value_{};
  mutable std::atomic<bool> ready_{false};
};

}  // namespace types
