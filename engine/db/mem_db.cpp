/*
 * Keeps the store in a sorted map behind one mutex, which reads, writes and printing hold for
 * their whole access to the map. A batch queues its own copies of keys and values without touching
 * the store, then applies them in order under a single lock.
 */
#include "engine/db/mem_db.h"

#include <cstdio>
#include <mutex>
#include <variant>
#include <vector>

namespace db {
namespace {

std::string_view View(common::ByteSpan b) { return common::AsStringView(b); }

}  // namespace

class MemBatch final : public Batch {
 public:
  explicit MemBatch(MemDB* db) : db_(db) {}
  void Set(common::ByteSpan key, common::ByteSpan value) override {
    ops_.push_back(Op{std::string(View(key)), common::Bytes(value.begin(), value.end()), true});
  }
  void Delete(common::ByteSpan key) override {
    ops_.push_back(Op{std::string(View(key)), {}, false});
  }
  void Write() override {
    {
      // Held over the whole loop, so a reader sees the store before the batch or after it, not in
      // between. Order decides repeats: a Set and then a Delete of one key leaves it absent.
      std::scoped_lock lock(db_->mu_);
      for (Op& op : ops_) {
        if (op.set) {
          db_->db_.insert_or_assign(std::move(op.key), std::move(op.value));
        } else {
          db_->db_.erase(op.key);
        }
      }
    }
    ops_.clear();
  }
  void WriteSync() override { Write(); }

 private:
  struct Op {
    std::string key;
    common::Bytes value;
    bool set;
  };
  MemDB* db_;
  std::vector<Op> ops_;
};

std::optional<common::Bytes> MemDB::Get(common::ByteSpan key) const {
  std::scoped_lock lock(mu_);
  auto it = db_.find(View(key));
  if (it == db_.end()) return std::nullopt;
  return it->second;
}

void MemDB::Set(common::ByteSpan key, common::ByteSpan value) {
  // Copied before locking, which keeps the value's allocation out of the locked section.
  common::Bytes v(value.begin(), value.end());
  std::scoped_lock lock(mu_);
  // The map's transparent comparison finds the key by view, so an overwrite builds no key string.
  auto it = db_.find(View(key));
  if (it != db_.end()) {
    it->second = std::move(v);
  } else {
    db_.emplace(std::string(View(key)), std::move(v));
  }
}

void MemDB::Delete(common::ByteSpan key) {
  std::scoped_lock lock(mu_);
  auto it = db_.find(View(key));
  if (it != db_.end()) db_.erase(it);
}

void MemDB::Print() const {
  std::scoped_lock lock(mu_);
  for (const auto& [k, v] : db_) {
    internal::PrintPair(common::ByteSpan(reinterpret_cast<const uint8_t*>(k.data()), k.size()), v);
  }
  std::fflush(stdout);
}

std::unique_ptr<Batch> MemDB::NewBatch() { return std::make_unique<MemBatch>(this); }

std::shared_ptr<MemDB> NewMemDB() { return std::make_shared<MemDB>(); }

}  // namespace db
