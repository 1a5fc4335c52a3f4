// Byte-keyed stores behind one interface, and one shared store per name.
//
// The backend comes from the applied configuration: "db_backend" "leveldb" (a LevelDB
// directory named after the store with ".db" under "db_dir") or "memdb" (an in-memory map,
// lost at exit). A failing store is unrecoverable: its errors are thrown as common::Panic.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/bytes.h"

namespace db {

// A set of writes applied together: either all of them reach the store or none does.
// Not safe for use from several threads at once.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual void Set(common::ByteSpan key, common::ByteSpan value) = 0;
  virtual void Delete(common::ByteSpan key) = 0;
  // Applies the writes in the order they were added; WriteSync returns once they are on
  // stable storage. The batch is then empty and may be reused.
  virtual void Write() = 0;
  virtual void WriteSync() = 0;
};

class DB {
 public:
  virtual ~DB() = default;
  // Closes the store; later calls throw Panic. Closing again does nothing.
  virtual void Close() = 0;
  // Removes key; an absent key is no error.
  virtual void Delete(common::ByteSpan key) = 0;
  // Delete that returns once the removal is on stable storage.
  virtual void DeleteSync(common::ByteSpan key) = 0;
  // A copy of the stored value, or nullopt when key is absent (an empty value is present).
  virtual std::optional<common::Bytes> Get(common::ByteSpan key) const = 0;
  // Writes every pair to standard output as "[%X]:\t[%X]\n" (key, value).
  virtual void Print() const = 0;
  virtual void Set(common::ByteSpan key, common::ByteSpan value) = 0;
  // Set that returns once the write is on stable storage.
  virtual void SetSync(common::ByteSpan key, common::ByteSpan value) = 0;
  // A batch of writes to this store. REQUIRES: the store outlives the batch.
  virtual std::unique_ptr<Batch> NewBatch() = 0;
};
using DBPtr = std::shared_ptr<DB>;

// The bytes of a text key, e.g. db->Get(db::AsBytes("stateKey")).
inline common::ByteSpan AsBytes(std::string_view s) {
  return common::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Registers the configuration hook. Idempotent.
void Init();

// The store named name, opened on first use with the configured backend and kept open for
// the life of the process. Throws Panic when no configuration was applied, when the backend
// is unknown ("Unknown DB backend: %v") or when the store cannot be opened (the library's
// error). Safe from any thread; a store is opened once.
DBPtr GetDB(const std::string& name);

namespace internal {
// Writes one "[%X]:\t[%X]\n" line of Print to standard output (flushed by the caller).
void PrintPair(common::ByteSpan key, common::ByteSpan value);
// Closes and forgets every cached store and the stored configuration (tests only).
void ResetForTest();
}  // namespace internal

}  // namespace db
