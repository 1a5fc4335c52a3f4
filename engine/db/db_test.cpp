/*
 * Holds both store backends to the same expectations, then checks the lookup of shared stores by
 * name. The backend tests open a store directly, without any configuration, and run once per
 * backend name. The GetDB tests go through Init, an applied configuration and GetDB; the cache and
 * configuration behind it belong to the whole process, so they are reset around each test.
 */
#include "engine/db/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/common/error.h"
#include "engine/config/config.h"
#include "engine/db/db_test_util.h"
#include "engine/db/level_db.h"
#include "engine/db/mem_db.h"
#include "engine/logger/subprocess_test_util.h"

namespace db {
namespace {

using testing::B;
using testing::T;
using testing::TempDir;

// Both backends must behave the same through the interface.
class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memdb") {
      db_ = NewMemDB();
    } else {
      common::Error err;
      db_ = NewLevelDB(dir_.Path() + "/t.db", err);
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a store that
      // failed to open.
      ASSERT_TRUE(err.IsNil()) << err.Message();
    }
  }
  // Declared before db_ so that it is destroyed after it: the fixture lets go of its store while
  // the directory object still exists.
  TempDir dir_;
  DBPtr db_;
};

TEST_P(BackendTest, GetSetDelete) {
  EXPECT_EQ(db_->Get(T("missing")), std::nullopt);
  db_->Delete(T("missing"));  // no error, no change
  EXPECT_EQ(db_->Get(T("missing")), std::nullopt);

  db_->Set(T("a"), T("1"));
  db_->SetSync(T("b"), T("2"));
  db_->Set(T("empty"), {});
  // Zero bytes inside key and value show that lengths are honoured and nothing stops at a NUL.
  common::Bytes binary = B({0x00, 0xFF, 0x00});
  db_->Set(binary, binary);
  EXPECT_EQ(db_->Get(T("a")), T("1"));
  EXPECT_EQ(db_->Get(T("b")), T("2"));
  EXPECT_EQ(db_->Get(T("empty")), common::Bytes());  // present, unlike a missing key
  EXPECT_EQ(db_->Get(binary), binary);
  EXPECT_EQ(db_->Get(B({0x00})), std::nullopt);  // keys are whole byte strings

  db_->Set(T("a"), T("one"));
  EXPECT_EQ(db_->Get(T("a")), T("one"));
  db_->Delete(T("a"));
  db_->DeleteSync(T("b"));
  EXPECT_EQ(db_->Get(T("a")), std::nullopt);
  EXPECT_EQ(db_->Get(T("b")), std::nullopt);
}

TEST_P(BackendTest, BatchAppliesItsWritesInOrderOnlyWhenWritten) {
  db_->Set(T("gone"), T("x"));
  auto batch = db_->NewBatch();
  batch->Set(T("k1"), T("v1"));
  batch->Set(T("k2"), T("v2"));
  batch->Delete(T("k2"));
  batch->Delete(T("gone"));
  batch->Set(T("k3"), T("first"));
  batch->Set(T("k3"), T("second"));
  // Until Write, the store shows none of the batch: k1 is absent and gone is still there.
  EXPECT_EQ(db_->Get(T("k1")), std::nullopt);
  EXPECT_EQ(db_->Get(T("gone")), T("x"));
  batch->Write();
  EXPECT_EQ(db_->Get(T("k1")), T("v1"));
  // Order decides the outcome: k2 is set and then deleted, so it ends absent, while k3 keeps the
  // later of its two values.
  EXPECT_EQ(db_->Get(T("k2")), std::nullopt);
  EXPECT_EQ(db_->Get(T("gone")), std::nullopt);
  EXPECT_EQ(db_->Get(T("k3")), T("second"));
  // Written batches are empty: reusing one applies only what was added since.
  db_->Delete(T("k1"));
  batch->Set(T("k4"), T("v4"));
  batch->WriteSync();
  // k1 was deleted directly after the first Write; had the batch kept its old writes, this one
  // would bring it back.
  EXPECT_EQ(db_->Get(T("k1")), std::nullopt);
  EXPECT_EQ(db_->Get(T("k4")), T("v4"));
}

TEST_P(BackendTest, PrintWritesEveryPairInHex) {
  db_->Set(B({0x01, 0xAB}), B({0xFF}));
  std::string one = logger::testing::CaptureStdout([&] { db_->Print(); });
  EXPECT_EQ(one, "[01AB]:\t[FF]\n");
  db_->Set(B({0x00}), {});
  db_->Set(B({0x02}), B({0x0a, 0xbc}));
  std::string three = logger::testing::CaptureStdout([&] { db_->Print(); });
  // Pairs come out in key order although they were inserted as 01AB, 00, 02, and an empty value
  // prints as empty brackets.
  EXPECT_EQ(three, "[00]:\t[]\n[01AB]:\t[FF]\n[02]:\t[0ABC]\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, ::testing::Values("memdb", "leveldb"));

class GetDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetForTest();
    Init();
  }
  // Runs before tmp_ is destroyed, so cached stores are closed while their directory still exists.
  void TearDown() override { internal::ResetForTest(); }

  // The settings reach GetDB through the hook that Init registers, so Init has to come first.
  void Apply(const std::string& backend, const std::string& dir) {
    auto c = std::make_shared<config::MapConfig>();
    c->Set("db_backend", backend);
    c->Set("db_dir", dir);
    config::ApplyConfig(c);
  }
  TempDir tmp_;
};

TEST_F(GetDBTest, LevelDBStoresAreOpenedOnceEachUnderTheDataDirectory) {
  struct Case {
    std::string dir;  // under the temporary directory
  };
  for (const Case& c : {Case{"/data"}, Case{"/data/"}, Case{"//data/./"}, Case{"/deep/er/data"}}) {
    SCOPED_TRACE(c.dir);
    // Closes the previous round's stores before their files are removed, and empties the cache;
    // otherwise GetDB would return the store opened under the earlier directory.
    internal::ResetForTest();
    std::filesystem::remove_all(tmp_.Path() + "/data");
    std::filesystem::remove_all(tmp_.Path() + "/deep");
    Apply("leveldb", tmp_.Path() + c.dir);
    DBPtr state = GetDB("state");
    DBPtr again = GetDB("state");
    DBPtr blocks = GetDB("blockstore");
    EXPECT_EQ(state, again);
    EXPECT_NE(state, blocks);
    state->Set(T("k"), T("v"));
    EXPECT_EQ(blocks->Get(T("k")), std::nullopt);
    // Normalizing turns "//data/./" into "/data/" with its trailing slash, which is dropped so
    // that the store names can be appended. The "/deep/er/data" case also needs the missing parent
    // directories to be created.
    std::string data = std::filesystem::path(tmp_.Path() + c.dir).lexically_normal().string();
    if (data.back() == '/') data.pop_back();
    EXPECT_TRUE(std::filesystem::is_directory(data + "/state.db"));
    EXPECT_TRUE(std::filesystem::is_directory(data + "/blockstore.db"));
  }
}

TEST_F(GetDBTest, MemDBWritesNothingToDisk) {
  Apply("memdb", tmp_.Path() + "/data");
  DBPtr state = GetDB("state");
  state->SetSync(T("k"), T("v"));
  // The cache must hand back the same object: a second in-memory store would not contain k.
  EXPECT_EQ(GetDB("state"), state);
  EXPECT_EQ(GetDB("state")->Get(T("k")), T("v"));
  EXPECT_FALSE(std::filesystem::exists(tmp_.Path() + "/data"));
}

TEST_F(GetDBTest, ErrorsAbort) {
  auto panics = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const common::Panic& p) {
      return p.what();
    }
    return "no panic";
  };
  // SetUp has just cleared the configuration, so this is the state before any was applied.
  EXPECT_EQ(panics([] { GetDB("state"); }), "db.GetDB called before the configuration was applied");
  Apply("rocksdb", tmp_.Path() + "/data");
  // A failed call caches nothing, so the same name can be tried again below with another backend.
  EXPECT_EQ(panics([] { GetDB("state"); }), "Unknown DB backend: rocksdb");
  // A regular file where the data directory should be: the library's error.
  std::string file = tmp_.Path() + "/file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  Apply("leveldb", file);
  std::string msg = panics([] { GetDB("state"); });
  EXPECT_NE(msg, "no panic");
  // Only this part of the library's message is matched, since the rest depends on the path and the
  // system.
  EXPECT_NE(msg.find("IO error"), std::string::npos) << msg;
}

}  // namespace
}  // namespace db
