#include "engine/logger/handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace logger {
namespace {

// Formats r into a per-thread buffer and hands the line to write. A format that logs (a
// value's String() calling the logger) re-enters; it then gets a buffer of its own.
template <class Write>
void FormatAndWrite(Format fmt, const Record& r, Write&& write) {
  thread_local std::string buf;
  thread_local bool busy = false;
  if (busy) {
    std::string local;
    fmt(r, local);
    write(local);
    return;
  }
  busy = true;
  buf.clear();
  fmt(r, buf);
  write(buf);
  // One huge record must not pin its buffer in every thread for good.
  if (buf.capacity() > (64u << 10)) std::string().swap(buf);
  busy = false;
}

class Stream final : public Handler {
 public:
  Stream(FILE* f, Format fmt) : f_(f), fmt_(fmt) {}
  void Log(const Record& r) override {
    FormatAndWrite(fmt_, r, [this](const std::string& line) {
      // The FILE lock (not a lock of this handler) orders lines against every other
      // writer of the same stream, including a handler that replaced this one.
      flockfile(f_);
      fwrite_unlocked(line.data(), 1, line.size(), f_);
      fflush_unlocked(f_);
      funlockfile(f_);
    });
  }

 private:
  FILE* f_;
  Format fmt_;
};

class File final : public Handler {
 public:
  File(int fd, Format fmt) : fd_(fd), fmt_(fmt) {}
  ~File() override { ::close(fd_); }
  void Log(const Record& r) override {
    FormatAndWrite(fmt_, r, [this](const std::string& line) {
      std::scoped_lock lock(mu_);
      size_t off = 0;
      while (off < line.size()) {
        ssize_t w = ::write(fd_, line.data() + off, line.size() - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return;
        }
        off += static_cast<size_t>(w);
      }
    });
  }

 private:
  std::mutex mu_;
  int fd_;
  Format fmt_;
};

class LvlFilter final : public Handler {
 public:
  LvlFilter(Lvl lvl, HandlerPtr h) : lvl_(lvl), h_(std::move(h)) {}
  void Log(const Record& r) override {
    if (r.lvl <= lvl_) h_->Log(r);
  }
  bool Enabled(Lvl lvl) const override { return lvl <= lvl_ && h_->Enabled(lvl); }

 private:
  Lvl lvl_;
  HandlerPtr h_;
};

class Multi final : public Handler {
 public:
  explicit Multi(std::vector<HandlerPtr> hs) : hs_(std::move(hs)) {}
  void Log(const Record& r) override {
    for (auto& h : hs_) {
      if (h->Enabled(r.lvl)) h->Log(r);
    }
  }
  bool Enabled(Lvl lvl) const override {
    for (auto& h : hs_) {
      if (h->Enabled(lvl)) return true;
    }
    return false;
  }

 private:
  std::vector<HandlerPtr> hs_;
};

class Discard final : public Handler {
 public:
  void Log(const Record&) override {}
  bool Enabled(Lvl) const override { return false; }
};

}  // namespace

HandlerPtr StreamHandler(FILE* f, Format fmt) { return std::make_shared<Stream>(f, fmt); }

HandlerPtr FileHandler(const std::string& path, Format fmt, common::Error& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = common::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  return std::make_shared<File>(fd, fmt);
}

HandlerPtr LvlFilterHandler(Lvl lvl, HandlerPtr h) {
  if (!h) h = DiscardHandler();
  return std::make_shared<LvlFilter>(lvl, std::move(h));
}

HandlerPtr MultiHandler(std::vector<HandlerPtr> hs) {
  std::erase(hs, nullptr);
  return std::make_shared<Multi>(std::move(hs));
}

HandlerPtr DiscardHandler() {
  static HandlerPtr d = std::make_shared<Discard>();
  return d;
}

}  // namespace logger
