// The in-memory backend. Safe for use from many threads: block storage, consensus and the
// client API share the same stores when "db_backend" is "memdb".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/db/db.h"

namespace db {

class MemDB final : public DB {
 public:
  // Does nothing: the data lives as long as the object.
  void Close() override {}
  void Delete(common::ByteSpan key) override;
  void DeleteSync(common::ByteSpan key) override { Delete(key); }
  // A copy: later writes to the store do not change it, nor does changing it change the store.
  std::optional<common::Bytes> Get(common::ByteSpan key) const override;
  // In key order.
  void Print() const override;
  void Set(common::ByteSpan key, common::ByteSpan value) override;
  void SetSync(common::ByteSpan key, common::ByteSpan value) override { Set(key, value); }
  std::unique_ptr<Batch> NewBatch() override;

 private:
  friend class MemBatch;
  // A plain mutex: a reader-preferring shared lock lets a stream of reads starve writers.
  mutable std::mutex mu_;
  std::map<std::string, common::Bytes, std::less<>> db_;  // guarded by mu_
};

std::shared_ptr<MemDB> NewMemDB();

}  // namespace db
