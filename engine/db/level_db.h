// The LevelDB backend.
#pragma once

#include <leveldb/cache.h>
#include <leveldb/db.h>

#include <memory>
#include <shared_mutex>
#include <string>

#include "engine/common/error.h"
#include "engine/db/db.h"

namespace db {

class LevelDB final : public DB {
 public:
  ~LevelDB() override;
  void Close() override;
  void Delete(common::ByteSpan key) override;
  void DeleteSync(common::ByteSpan key) override;
  std::optional<common::Bytes> Get(common::ByteSpan key) const override;
  // In key order.
  void Print() const override;
  void Set(common::ByteSpan key, common::ByteSpan value) override;
  void SetSync(common::ByteSpan key, common::ByteSpan value) override;
  std::unique_ptr<Batch> NewBatch() override;

  // The open LevelDB handle, for iteration; null once closed. REQUIRES: the caller does not
  // use it past Close.
  leveldb::DB* DB() const;

 private:
  friend std::shared_ptr<LevelDB> NewLevelDB(const std::string& name, common::Error& err);
  friend class LevelBatch;
  LevelDB() = default;
  void write(const leveldb::WriteOptions& o, leveldb::WriteBatch* b);

  // Shared by every operation, exclusive for Close, so no call runs on a deleted handle.
  mutable std::shared_mutex mu_;
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<leveldb::DB> db_;
};

// Opens (creating when missing) the LevelDB store at the cleaned path name, after creating
// its missing parent directories, with Snappy compression, an 8 MiB block cache, 4 KiB
// blocks, a 4 MiB write buffer and 500 open table files. On failure returns null and sets
// err to the library's error.
std::shared_ptr<LevelDB> NewLevelDB(const std::string& name, common::Error& err);

}  // namespace db
