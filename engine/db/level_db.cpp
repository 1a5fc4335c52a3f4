/*
 * Runs key-value store operations on a LevelDB handle. NewLevelDB cleans the path, makes the
 * parent directories and opens the store; each read or write then takes the shared lock, checks
 * that the handle is still there, calls the library and turns a failed status into a Panic. Close
 * takes the same lock exclusively and drops the handle, after which operations panic. A batch
 * collects its changes by itself and reaches the store through LevelDB::write.
 */
#include "engine/db/level_db.h"

#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace db {
namespace {

// Views the same bytes without copying, so the span's data must outlive the slice.
leveldb::Slice ToSlice(common::ByteSpan b) {
  return leveldb::Slice(reinterpret_cast<const char*>(b.data()), b.size());
}
common::ByteSpan FromSlice(const leveldb::Slice& s) {
  return common::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

[[noreturn]] void Fail(const leveldb::Status& s) { throw common::Panic(s.ToString()); }
[[noreturn]] void Closed() { throw common::Panic("leveldb: closed"); }

// name with duplicate separators and "." elements removed, and no trailing separator.
std::string Clean(const std::string& name) {
  // lexically_normal keeps a trailing separator, so the loop drops it, stopping at one character
  // so that the root stays "/". For instance "/x//a/./s.db/" becomes "/x/a/s.db".
  std::string p = std::filesystem::path(name).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "." : p;
}

// The library creates only the last level of a store's path; its parents are made here,
// each with the mode the library gives the store directory.
void MakeParents(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::string prefix;
  for (const auto& part : parent) {
    // For "/x/a/s.db" this makes "/x" and then "/x/a"; the root is skipped, and a directory
    // already there counts as made.
    prefix = (std::filesystem::path(prefix) / part).string();
    if (part == "/") continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return;  // Open reports it
  }
}

}  // namespace

class LevelBatch final : public Batch {
 public:
  explicit LevelBatch(LevelDB* db) : db_(db) {}
  void Set(common::ByteSpan key, common::ByteSpan value) override {
    b_.Put(ToSlice(key), ToSlice(value));
  }
  void Delete(common::ByteSpan key) override { b_.Delete(ToSlice(key)); }
  void Write() override { apply(false); }
  void WriteSync() override { apply(true); }

 private:
  void apply(bool sync) {
    leveldb::WriteOptions o;
    o.sync = sync;
    db_->write(o, &b_);
    // Reached only when the write succeeded: a Panic leaves the operations in the batch, while
    // success leaves it empty for reuse.
    b_.Clear();
  }
  LevelDB* db_;
  leveldb::WriteBatch b_;
};

std::shared_ptr<LevelDB> NewLevelDB(const std::string& name, common::Error& err) {
  std::string path = Clean(name);
  MakeParents(path);
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<LevelDB> l(new LevelDB());
  l->cache_.reset(leveldb::NewLRUCache(8 << 20));
  // Every option set, since the library's own defaults differ from these.
  leveldb::Options o;
  o.create_if_missing = true;
  o.error_if_exists = false;
  o.compression = leveldb::kSnappyCompression;
  o.block_cache = l->cache_.get();
  o.block_size = 4 << 10;
  o.write_buffer_size = 4 << 20;
  o.max_open_files = 500;
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(o, path, &raw);
  if (!s.ok()) {
    err = common::Error(s.ToString());
    return nullptr;
  }
  l->db_.reset(raw);
  return l;
}

LevelDB::~LevelDB() { Close(); }

void LevelDB::Close() {
  // Waits for operations already holding the shared lock. A second call finds both pointers null
  // and changes nothing.
  std::unique_lock lock(mu_);
  // The handle goes before the cache it uses.
  db_.reset();
  cache_.reset();
}

leveldb::DB* LevelDB::DB() const {
  std::shared_lock lock(mu_);
  return db_.get();
}

std::optional<common::Bytes> LevelDB::Get(common::ByteSpan key) const {
  // The string keeps its capacity between reads on this thread.
  thread_local std::string value;
  std::shared_lock lock(mu_);
  if (!db_) Closed();
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), ToSlice(key), &value);
  // A missing key is an answer, not a failure; a key stored with an empty value gives empty bytes
  // instead.
  if (s.IsNotFound()) return std::nullopt;
  if (!s.ok()) Fail(s);
  auto b = FromSlice(value);
  return common::Bytes(b.begin(), b.end());
}

void LevelDB::write(const leveldb::WriteOptions& o, leveldb::WriteBatch* b) {
  std::shared_lock lock(mu_);
  if (!db_) Closed();
  leveldb::Status s = db_->Write(o, b);
  if (!s.ok()) Fail(s);
}

void LevelDB::Set(common::ByteSpan key, common::ByteSpan value) {
  std::shared_lock lock(mu_);
  if (!db_) Closed();
  leveldb::Status s = db_->Put(leveldb::WriteOptions(), ToSlice(key), ToSlice(value));
  if (!s.ok()) Fail(s);
}

void LevelDB::SetSync(common::ByteSpan key, common::ByteSpan value) {
  leveldb::WriteOptions o;
  o.sync = true;
  std::shared_lock lock(mu_);
  if (!db_) Closed();
  leveldb::Status s = db_->Put(o, ToSlice(key), ToSlice(value));
  if (!s.ok()) Fail(s);
}

void LevelDB::Delete(common::ByteSpan key) {
  std::shared_lock lock(mu_);
  if (!db_) Closed();
  leveldb::Status s = db_->Delete(leveldb::WriteOptions(), ToSlice(key));
  if (!s.ok()) Fail(s);
}

void LevelDB::DeleteSync(common::ByteSpan key) {
  leveldb::WriteOptions o;
  o.sync = true;
  std::shared_lock lock(mu_);
  if (!db_) Closed();
  leveldb::Status s = db_->Delete(o, ToSlice(key));
  if (!s.ok()) Fail(s);
}

void LevelDB::Print() const {
  std::shared_lock lock(mu_);
  if (!db_) Closed();
  // Declared after the lock, so the iterator is gone before Close can delete the handle it reads
  // from.
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    internal::PrintPair(FromSlice(it->key()), FromSlice(it->value()));
  }
  std::fflush(stdout);
  // The loop also ends on a read error, so the status tells that apart from the end of the store.
  if (!it->status().ok()) Fail(it->status());
}

std::unique_ptr<Batch> LevelDB::NewBatch() { return std::make_unique<LevelBatch>(this); }

}  // namespace db
