// CMap: a string-keyed map behind its own mutex. Each operation is atomic; a Has followed by
// a Set is two steps.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace common {

template <class V>
class CMap {
 public:
  void Set(const std::string& key, V value) {
    std::scoped_lock lock(mu_);
    m_[key] = std::move(value);
  }
  // The value, or a default-constructed V (null for pointers) when the key is absent.
  V Get(const std::string& key) const {
    std::scoped_lock lock(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? V{} : it->second;
  }
  bool Has(const std::string& key) const {
    std::scoped_lock lock(mu_);
    return m_.count(key) != 0;
  }
  void Delete(const std::string& key) {
    std::scoped_lock lock(mu_);
    m_.erase(key);
  }
  size_t Size() const {
    std::scoped_lock lock(mu_);
    return m_.size();
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    m_.clear();
  }
  // Every value, in unspecified order.
  std::vector<V> Values() const {
    std::scoped_lock lock(mu_);
    std::vector<V> out;
    out.reserve(m_.size());
    for (const auto& [k, v] : m_) out.push_back(v);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, V> m_;
};

}  // namespace common
