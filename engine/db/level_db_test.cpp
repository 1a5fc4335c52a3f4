/*
 * Checks the LevelDB backend against real stores in temporary directories: that data survives a
 * reopen, that parent directories are made, that a second open of a store fails with an error,
 * that a closed store panics, and that table files are compressed. The tests open stores through
 * NewLevelDB, and use the raw handle from DB() to iterate and compact.
 */
#include "engine/db/level_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "engine/db/db_test_util.h"

namespace db {
namespace {

using testing::T;
using testing::TempDir;

std::string Key(int i) { return "key-" + std::to_string(i); }

TEST(LevelDBTest, EveryKeyComesBackAfterReopening) {
  TempDir tmp;
  std::string path = tmp.Path() + "/data/state.db";
  std::map<std::string, std::string> want;
  {
    common::Error err;
    auto d = NewLevelDB(path, err);
    ASSERT_TRUE(err.IsNil()) << err.Message();
    auto batch = d->NewBatch();
    for (int i = 0; i < 3000; ++i) {
      // Lengths run from 0 to 299 and the byte cycles through 256 values, so empty values and zero
      // bytes are covered: key-300 is empty, key-256 holds 256 zero bytes.
      std::string v(i % 300, static_cast<char>(i));
      switch (i % 3) {
        case 0:
          d->Set(T(Key(i)), T(v));
          break;
        case 1:
          d->SetSync(T(Key(i)), T(v));
          break;
        default:
          batch->Set(T(Key(i)), T(v));
      }
      want[Key(i)] = v;
    }
    // Comes before the deletions: key-14 is in the batch, and writing it later would bring it
    // back.
    batch->Write();
    for (int i = 0; i < 3000; i += 7) {
      if (i % 2) {
        d->Delete(T(Key(i)));
      } else {
        d->DeleteSync(T(Key(i)));
      }
      want.erase(Key(i));
    }
    d->Close();
    d->Close();  // closing twice is harmless
  }
  common::Error err;
  auto d = NewLevelDB(path, err);
  ASSERT_TRUE(err.IsNil()) << err.Message();
  for (int i = 0; i < 3000; ++i) {
    auto it = want.find(Key(i));
    if (it == want.end()) {
      EXPECT_EQ(d->Get(T(Key(i))), std::nullopt) << i;
    } else {
      EXPECT_EQ(d->Get(T(Key(i))), T(it->second)) << i;
    }
  }
  // And nothing else is there.
  size_t n = 0;
  std::unique_ptr<leveldb::Iterator> iter(d->DB()->NewIterator(leveldb::ReadOptions()));
  for (iter->SeekToFirst(); iter->Valid(); iter->Next()) ++n;
  // 3000 keys less the 429 multiples of 7 leave 2571.
  EXPECT_EQ(n, want.size());
}

TEST(LevelDBTest, MissingParentsAreCreatedAndThePathIsCleaned) {
  TempDir tmp;
  common::Error err;
  auto d = NewLevelDB(tmp.Path() + "//a/./b/c/x.db/", err);
  ASSERT_TRUE(err.IsNil()) << err.Message();
  EXPECT_TRUE(std::filesystem::exists(tmp.Path() + "/a/b/c/x.db/CURRENT"));
  struct stat st {};
  ASSERT_EQ(stat((tmp.Path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // not writable by others
}

TEST(LevelDBTest, OpenErrorsAreReturned) {
  TempDir tmp;
  common::Error err;
  auto first = NewLevelDB(tmp.Path() + "/s.db", err);
  ASSERT_TRUE(err.IsNil());
  // The store is locked while open.
  auto second = NewLevelDB(tmp.Path() + "/s.db", err);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(err.Message().find("lock"), std::string::npos) << err.Message();
}

TEST(LevelDBTest, UseAfterCloseAbortsInsteadOfCrashing) {
  TempDir tmp;
  common::Error err;
  auto d = NewLevelDB(tmp.Path() + "/s.db", err);
  ASSERT_TRUE(err.IsNil());
  auto batch = d->NewBatch();
  batch->Set(T("k"), T("v"));
  d->Close();
  EXPECT_EQ(d->DB(), nullptr);
  EXPECT_THROW(d->Get(T("k")), common::Panic);
  EXPECT_THROW(d->Set(T("k"), T("v")), common::Panic);
  EXPECT_THROW(d->DeleteSync(T("k")), common::Panic);
  EXPECT_THROW(d->Print(), common::Panic);
  // The batch points at the store object, which d still keeps alive, so the write gets as far as
  // the null handle check and panics there.
  EXPECT_THROW(batch->Write(), common::Panic);
}

// Table blocks are Snappy-compressed: highly repetitive values take a small fraction of
// their size on disk once compacted into tables. (A library built without Snappy would
// silently store them raw.)
TEST(LevelDBTest, TablesAreCompressed) {
  TempDir tmp;
  common::Error err;
  std::string path = tmp.Path() + "/s.db";
  auto d = NewLevelDB(path, err);
  ASSERT_TRUE(err.IsNil());
  const std::string value(1000, 'z');
  for (int i = 0; i < 2000; ++i) d->Set(T(Key(i)), T(value));
  // The values come to about 2 MB, less than the 4 MiB write buffer, so without this they could
  // stay in the log and leave no table files to measure.
  d->DB()->CompactRange(nullptr, nullptr);
  uintmax_t tables = 0;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    if (e.path().extension() == ".ldb") tables += e.file_size();
  }
  EXPECT_GT(tables, 0u);
  // A tenth of the raw value bytes: 200,000 of 2,000,000.
  EXPECT_LT(tables, 2000u * 1000 / 10);
}

}  // namespace
}  // namespace db
