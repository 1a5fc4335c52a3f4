// Helpers of the address book tests: addresses from text, and book files written by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/clock.h"
#include "engine/common/os.h"
#include "engine/common/temp_dir.h"
#include "engine/p2p/net_address.h"
#include "engine/p2p/pex/addrbook.h"

namespace p2p::pex::testing {

// The address ip:port; ip is an IP literal, or "bytes:N" for an IP of N zero bytes.
inline NetAddress A(std::string_view ip, uint16_t port = 46656) {
  common::Bytes b;
  if (ip.substr(0, 6) == "bytes:") {
    b.assign(std::stoul(std::string(ip.substr(6))), 0x01);
  } else if (!ParseIP(ip, b)) {
    ADD_FAILURE() << "not an IP: " << ip;
  }
  return NewNetAddressIPPort(b, port);
}

// The i-th of many distinct routable IPv4 addresses (outside every special range).
inline NetAddress Nth(int i, uint16_t port = 46656) {
  common::Bytes b = {static_cast<uint8_t>(1 + (i >> 16) % 9), static_cast<uint8_t>(i >> 8),
                     static_cast<uint8_t>(i), 7};
  return NewNetAddressIPPort(b, port);
}

struct FileEntry {
  std::string ip;
  int port = 46656;
  int type = 1;
  std::vector<int> buckets = {0};
  std::string lastAttempt = "0001-01-01T00:00:00Z";
};

// A book file in the layout the book writes.
inline std::string BookJSON(const std::string& key, const std::vector<FileEntry>& entries) {
  std::string out = "{\n\t\"Key\": \"" + key + "\",\n\t\"Addrs\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    const FileEntry& e = entries[i];
    out += i > 0 ? ",\n\t\t{" : "\n\t\t{";
    out += "\n\t\t\t\"Addr\": {\n\t\t\t\t\"IP\": \"" + e.ip +
           "\",\n\t\t\t\t\"Port\": " + std::to_string(e.port) + "\n\t\t\t},";
    out +=
        "\n\t\t\t\"Src\": {\n\t\t\t\t\"IP\": \"198.51.100.1\",\n\t\t\t\t\"Port\": 46656\n\t\t\t},";
    out += "\n\t\t\t\"Attempts\": 0,\n\t\t\t\"LastAttempt\": \"" + e.lastAttempt +
           "\",\n\t\t\t\"LastSuccess\": \"0001-01-01T00:00:00Z\",";
    out += "\n\t\t\t\"BucketType\": " + std::to_string(e.type) + ",\n\t\t\t\"Buckets\": ";
    if (e.buckets.empty()) {
      out += "null";
    } else {
      out += "[";
      for (size_t b = 0; b < e.buckets.size(); ++b) {
        out += (b > 0 ? ",\n\t\t\t\t" : "\n\t\t\t\t") + std::to_string(e.buckets[b]);
      }
      out += "\n\t\t\t]";
    }
    out += "\n\t\t}";
  }
  out += entries.empty() ? "]\n}" : "\n\t]\n}";
  return out;
}

// n entries of distinct addresses spread over the new buckets.
inline std::vector<FileEntry> ManyEntries(int n) {
  std::vector<FileEntry> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    FileEntry e;
    e.ip = Nth(i).IPString();
    e.buckets = {i % kNewBucketCount};
    out.push_back(std::move(e));
  }
  return out;
}

inline void WriteText(const std::string& path, const std::string& text) {
  ASSERT_FALSE(common::WriteFileAtomic(path, common::ToBytes(text)));
}

inline std::string ReadText(const std::string& path) {
  common::Bytes b;
  EXPECT_FALSE(common::ReadFile(path, b));
  return std::string(b.begin(), b.end());
}

// A started book loaded from a file holding key and entries.
inline std::shared_ptr<AddrBook> LoadedBook(const common::TempDir& dir, const std::string& key,
                                            const std::vector<FileEntry>& entries = {},
                                            const std::string& name = "addrbook.json") {
  const std::string path = dir.Join(name);
  WriteText(path, BookJSON(key, entries));
  auto book = NewAddrBook(path);
  book->Start();
  return book;
}

inline constexpr char kKey[] = "0123456789abcdef01234567";

// Polls pred every 2 ms of real time (whatever clock the process uses) until it holds or 10 s
// have passed.
inline bool RealEventually(const std::function<bool()>& pred) {
  auto& real = common::RealClock();
  auto deadline = real.Now() + std::chrono::seconds(10);
  while (!pred()) {
    if (real.Now() >= deadline) return pred();
    real.SleepFor(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace p2p::pex::testing
