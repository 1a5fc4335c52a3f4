#include "engine/db/db.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "engine/common/cmap.h"
#include "engine/common/error.h"
#include "engine/config/config.h"
#include "engine/db/level_db.h"
#include "engine/db/mem_db.h"

namespace db {
namespace {

struct Module {
  common::CMap<DBPtr> dbs;
  // Held while a store is opened: two first calls for one name must not open it twice (the
  // second LevelDB open would fail on the lock of the first).
  std::mutex openMu;
  std::mutex configMu;
  config::ConfigPtr config;  // guarded by configMu
};
Module& module() {
  // Never destroyed: threads may still use their stores while the process exits.
  static Module* m = new Module;
  return *m;
}

config::ConfigPtr appliedConfig() {
  auto& m = module();
  std::scoped_lock lock(m.configMu);
  return m.config;
}

// dir joined with name: one separator between them, duplicate separators and "." removed.
std::string Join(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    config::OnConfig([](const config::ConfigPtr& c) {
      auto& m = module();
      std::scoped_lock lock(m.configMu);
      m.config = c;
    });
  });
}

DBPtr GetDB(const std::string& name) {
  auto& m = module();
  if (DBPtr d = m.dbs.Get(name)) return d;
  std::scoped_lock lock(m.openMu);
  if (DBPtr d = m.dbs.Get(name)) return d;
  config::ConfigPtr c = appliedConfig();
  if (!c) throw common::Panic("db.GetDB called before the configuration was applied");
  std::string backend = c->GetString("db_backend");
  DBPtr d;
  if (backend == "leveldb") {
    common::Error err;
    d = NewLevelDB(Join(c->GetString("db_dir"), name + ".db"), err);
    if (err) throw common::Panic(err.Message());
  } else if (backend == "memdb") {
    d = NewMemDB();
  } else {
    common::Panicf("Unknown DB backend: %s", backend.c_str());
  }
  m.dbs.Set(name, d);
  return d;
}

namespace internal {
void PrintPair(common::ByteSpan key, common::ByteSpan value) {
  std::string line;
  line.reserve(2 * (key.size() + value.size()) + 8);
  line += '[';
  line += common::HexUpper(key);
  line += "]:\t[";
  line += common::HexUpper(value);
  line += "]\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void ResetForTest() {
  auto& m = module();
  std::scoped_lock lock(m.openMu);
  for (const DBPtr& d : m.dbs.Values()) d->Close();
  m.dbs.Clear();
  std::scoped_lock lock2(m.configMu);
  m.config.reset();
}
}  // namespace internal

}  // namespace db
