/*
 * Checks that the in-memory store hands out independent copies and stays consistent under
 * concurrent use. Writers work on keys of their own plus one shared key, while readers poll that
 * key until told to stop.
 */
#include "engine/db/mem_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/db/db_test_util.h"

namespace db {
namespace {

using testing::T;

std::string Key(int w, int i) {
  std::string k("w");
  k += std::to_string(w);
  k += '-';
  k += std::to_string(i);
  return k;
}

TEST(MemDBTest, GetReturnsACopy) {
  auto d = NewMemDB();
  d->Set(T("k"), T("abc"));
  auto v = d->Get(T("k"));
  ASSERT_TRUE(v);
  (*v)[0] = 'X';
  EXPECT_EQ(d->Get(T("k")), T("abc"));
  d->Set(T("k"), T("new"));
  EXPECT_EQ(*v, T("Xbc"));  // the earlier copy is not touched by the write
}

TEST(MemDBTest, SharedBetweenThreads) {
  auto d = NewMemDB();
  constexpr int kWriters = 4, kReaders = 4, kKeys = 2000;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> ts;
  // Every writer batch sets "shared" to a 64-byte value of one repeated byte; a reader must
  // never see a mix.
  for (int w = 0; w < kWriters; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < kKeys; ++i) {
        std::string k = Key(w, i);
        d->Set(T(k), T(k));
        // Removes i = 0, 3, up to 1998, which leaves 1333 of a writer's 2000 keys.
        if (i % 3 == 0) d->Delete(T(k));
        auto b = d->NewBatch();
        // Writers at the same i use different letters: i = 25 gives 'z' for writer 0 and 'a' for
        // writer 1.
        b->Set(T("shared"), T(std::string(64, static_cast<char>('a' + (i + w) % 26))));
        b->Write();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        auto v = d->Get(T("shared"));
        // No value is there until the first batch lands. The size test comes first, so an empty
        // value is not indexed.
        if (v && (v->size() != 64 || std::count(v->begin(), v->end(), (*v)[0]) != 64)) ++torn;
        d->Get(T("w0-5"));
      }
    });
  }
  // The writers are the first four threads. Readers loop until stop is set, so joining them before
  // that would hang.
  for (int w = 0; w < kWriters; ++w) ts[w].join();
  stop = true;
  for (size_t i = kWriters; i < ts.size(); ++i) ts[i].join();
  EXPECT_EQ(torn.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kKeys; ++i) {
      std::string k = Key(w, i);
      if (i % 3 == 0) {
        EXPECT_EQ(d->Get(T(k)), std::nullopt);
      } else {
        EXPECT_EQ(d->Get(T(k)), T(k));
      }
    }
  }
}

}  // namespace
}  // namespace db
