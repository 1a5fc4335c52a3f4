// Shared pieces of the db tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/common/bytes.h"

namespace db::testing {

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    path_ = "/tmp/kelvodb-db-test-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline common::Bytes B(std::initializer_list<uint8_t> b) { return common::Bytes(b); }
inline common::Bytes T(std::string_view s) { return common::ToBytes(s); }

}  // namespace db::testing
