/*
 * Runs the file functions against a temporary directory and a device that refuses writes, checking
 * contents, permission bits and the exact text printed on failure.
 */
#include "files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "engine/common/temp_dir.h"

namespace files {
namespace {

std::string captureStdout(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST(FilesTest, WriteThenReadBackWithModeLessUmask) {
  common::TempDir dir;
  std::string path = dir.Path() + "/conf.toml";
  // Fixed so that the result doesn't depend on the environment: 0666 without the bits of 022 is
  // 0644. The old mask is restored before the first ASSERT, which could leave the test early.
  mode_t old = ::umask(022);
  common::Error err = WriteFileRW(path, common::ToBytes("first, longer content"));
  ::umask(old);
  ASSERT_FALSE(err) << err.String();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An existing file is truncated, not appended to.
  ASSERT_FALSE(WriteFile(path, common::ToBytes("short"), 0600));
  common::Bytes got;
  ASSERT_FALSE(ReadFile(path, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "short");
}

TEST(FilesTest, MissingDirectoryPrintsOpeningError) {
  common::TempDir dir;
  std::string path = dir.Path() + "/no/such/dir/file";
  common::Error err;
  // err is assigned inside the lambda, so the printed line can be compared with the returned
  // error.
  std::string out = captureStdout([&] { err = WriteFileRW(path, common::ToBytes("x")); });
  ASSERT_TRUE(err);
  EXPECT_EQ(out, "ERROR OPENING: " + err.Message() + "\n");
  EXPECT_NE(err.Message().find(path), std::string::npos);

  // Filled beforehand to show that a failed read doesn't touch the buffer.
  common::Bytes got = common::ToBytes("unchanged");
  EXPECT_TRUE(ReadFile(path, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "unchanged");
}

TEST(FilesTest, WriteErrorIsPrinted) {
  // /dev/full accepts the open and refuses every write.
  common::Error err;
  std::string out =
      captureStdout([&] { err = WriteFile("/dev/full", common::ToBytes("data"), 0666); });
  ASSERT_TRUE(err);
  EXPECT_EQ(out, "ERROR WRITING: " + err.Message() + "\n");
}

}  // namespace
}  // namespace files
