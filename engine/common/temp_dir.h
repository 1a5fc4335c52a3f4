// A temporary directory for tests and benchmarks: made under $TMPDIR (or /tmp), removed with
// everything in it when the object is destroyed.
//
// A process that ends through std::exit while a TempDir is alive (common::Exit inside a
// death test's child, which re-runs the test from the start and so makes its own directory)
// removes that directory on the way out. Only directories the exiting process made itself
// are removed: a forked child leaves its parent's alone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/common/error.h"

namespace common {

namespace detail {

struct LiveTempDirs {
  std::mutex mu;
  std::vector<std::pair<pid_t, std::string>> dirs;  // guarded by mu
};

inline void RemoveLiveTempDirs();

// Never destroyed: the exit handler may run after other static objects are gone.
inline LiveTempDirs& liveTempDirs() {
  static LiveTempDirs* live = [] {
    auto* l = new LiveTempDirs;
    std::atexit(&RemoveLiveTempDirs);
    return l;
  }();
  return *live;
}

inline void RemoveLiveTempDirs() {
  LiveTempDirs& live = liveTempDirs();
  std::scoped_lock lock(live.mu);
  const pid_t self = ::getpid();
  for (const auto& [pid, dir] : live.dirs) {
    std::error_code ec;
    if (pid == self) std::filesystem::remove_all(dir, ec);
  }
  live.dirs.clear();
}

}  // namespace detail

class TempDir {
 public:
  // Makes <base>/<prefix>-XXXXXX with mode 0700, base being $TMPDIR when set and not empty,
  // else /tmp. Throws Panic when the directory cannot be made.
  explicit TempDir(std::string_view prefix = "kelvodb") {
    const char* env = std::getenv("TMPDIR");
    std::string tmpl = (env != nullptr && *env != '\0') ? env : "/tmp";
    tmpl.push_back('/');
    tmpl.append(prefix);
    tmpl.append("-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw Panic("Could not create a temporary directory under " + tmpl);
    }
    path_ = std::move(tmpl);
    detail::LiveTempDirs& live = detail::liveTempDirs();
    std::scoped_lock lock(live.mu);
    live.dirs.emplace_back(::getpid(), path_);
  }
  ~TempDir() {
    {
      detail::LiveTempDirs& live = detail::liveTempDirs();
      std::scoped_lock lock(live.mu);
      auto it = std::find(live.dirs.begin(), live.dirs.end(), std::make_pair(::getpid(), path_));
      if (it != live.dirs.end()) live.dirs.erase(it);
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string Join(std::string_view name) const {
    std::string p = path_;
    p.push_back('/');
    p.append(name);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace common
