// AddrBook: the addresses of other nodes this node has heard of, for the peer exchange to
// choose whom to dial and what to tell other peers.
//
// A *new* address has been heard of; an *old* one has been proven by a good connection.
// New addresses live in 256 buckets, old ones in 64. The bucket comes from a double SHA-256
// over the book's random key and the group keys of the address and its source, so one
// source group reaches at most 32 new buckets and one address group at most 4 old ones:
// no single source can fill much of the book. A bucket is full above 64 entries.
//
// The book saves itself as JSON (addrbook.json) every 2 minutes and when it stops, through
// common::WriteFileAtomic, and loads the file when it starts. It only ever holds what it can
// load again: addresses whose IP is neither 4 nor 16 bytes are dropped on the way in.
//
// One lock guards the book and its entries; every public operation takes it for its whole
// run. Start and Stop are idempotent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/common/bytes.h"
#include "engine/common/channel.h"
#include "engine/common/time.h"
#include "engine/p2p/net_address.h"

namespace p2p::pex {

inline constexpr int kNewBucketCount = 256;
inline constexpr int kOldBucketCount = 64;
inline constexpr size_t kBucketSize = 64;  // a bucket holding more is full
inline constexpr size_t kNewBucketsPerAddress = 4;
inline constexpr uint64_t kNewBucketsPerGroup = 32;
inline constexpr uint64_t kOldBucketsPerGroup = 4;
inline constexpr int64_t kNeedAddressThreshold = 1000;
inline constexpr int64_t kMinGetSelection = 32;
inline constexpr int64_t kGetSelectionPercent = 23;
inline constexpr int64_t kMaxGetSelection = 2500;
inline constexpr std::chrono::minutes kDumpAddressInterval{2};

inline constexpr uint8_t bucketTypeNew = 0x01;
inline constexpr uint8_t bucketTypeOld = 0x02;

// One known address. Shared by the lookup map and every bucket that holds it.
struct knownAddress {
  NetAddress Addr;
  NetAddress Src;
  uint32_t Attempts = 0;
  common::Time LastAttempt;
  common::Time LastSuccess;
  uint8_t BucketType = bucketTypeNew;
  std::vector<int64_t> Buckets;

  // Addr's text: the key of the entry everywhere in the book.
  std::string key;

  bool isNew() const { return BucketType == bucketTypeNew; }
  bool isOld() const { return BucketType == bucketTypeOld; }
  // Not tried within the last minute, and tried last over 30 days ago, or failed 3 times
  // without ever succeeding, or failed 10 times since a success over 7 days ago.
  bool isBad(const common::Time& now) const;
  // Appends idx: the new length, or -1 (with a warning) when idx is listed already.
  int64_t addBucketRef(int64_t idx);
  // Drops idx: the number left, or -1 (with a warning) when idx is not listed.
  int64_t removeBucketRef(int64_t idx);

  // "knownAddress{<addr> from <src>, type, attempts, buckets}" for the warnings.
  std::string String() const;
};

// The group of an address: "local", "unroutable", "a.b.c.d/16" for IPv4 and the IPv4
// embedded in 6to4, Teredo and translated IPv6 addresses, "<ipv6>/32" (or /36 inside
// 2001:470::/32) for other IPv6 addresses. The host part is kept.
std::string groupKey(const NetAddress& na);
// SHA-256 of the SHA-256 of data.
std::array<uint8_t, 32> doubleSha256(common::ByteSpan data);

class AddrBook {
 public:
  // Use NewAddrBook.
  struct Token {};
  AddrBook(Token, std::string filePath);
  // Stops the save thread (with its final save) if it runs.
  ~AddrBook();
  AddrBook(const AddrBook&) = delete;
  AddrBook& operator=(const AddrBook&) = delete;

  // First call only: logs "Starting AddrBook", loads the file and starts the save thread.
  // A file that exists but cannot be read or decoded aborts: "Error opening file %s: %v",
  // "Error reading file %s: %v".
  void Start();
  // First call only: logs "Stopping AddrBook" and waits for the save thread's final save.
  void Stop();

  // Remembers addr as one of this node's own; it never becomes an entry afterwards.
  void AddOurAddress(const NetAddress& addr);
  std::vector<NetAddress> OurAddresses() const;

  // Adds addr, heard of from src, to a new bucket by the book's rules: unroutable addresses
  // (warning), malformed ones (debug), ours, old ones and those in 4 buckets already are
  // not added; a known new address joins a further bucket with probability 1/(2n).
  void AddAddress(const NetAddress& addr, const NetAddress& src);
  // Size() is below 1000.
  bool NeedMoreAddrs() const;
  // Entries of both classes, each once.
  int64_t Size() const;
  // A random address to dial: old or new with weights sqrt(nOld)*(100-bias) and
  // sqrt(nNew)*bias (bias clamped to 0..100), then a random non-empty bucket of that class
  // and a random entry in it. None when the book, or the chosen class's buckets, are empty.
  std::optional<NetAddress> PickAddress(int64_t newBias);
  // A known address: a dial attempt now (Attempts + 1).
  void MarkAttempt(const NetAddress& addr);
  // A known address: a success now (Attempts 0); a new entry moves to an old bucket.
  void MarkGood(const NetAddress& addr);
  // A known address is forgotten.
  void MarkBad(const NetAddress& addr);
  // A random selection for a peer: max(min(32, N), N*23/100) addresses, at most 2500, drawn
  // with the process-wide generator. Empty for an empty book.
  std::vector<NetAddress> GetSelection() const;

  // The bucket indexes of addr heard from src, and of addr once old, under the book's key.
  int64_t NewBucketOf(const NetAddress& addr, const NetAddress& src) const;
  int64_t OldBucketOf(const NetAddress& addr) const;

  // --- inspection (tests, tools) ---
  std::string Key() const;
  const std::string& FilePath() const { return filePath_; }
  // A copy of the entry for addr, if known.
  std::optional<knownAddress> Lookup(const NetAddress& addr) const;
  // Entries in bucket idx of the class.
  size_t BucketLen(uint8_t bucketType, int64_t idx) const;
  // The counts of each class.
  int64_t NumNew() const;
  int64_t NumOld() const;

  // Writes the file now (what the save thread does).
  void Save() const { saveToFile(filePath_); }

 private:
  using Bucket = std::unordered_map<std::string_view, std::shared_ptr<knownAddress>>;

  void addAddress(const NetAddress& addr, const NetAddress& src);
  int64_t calcNewBucket(const NetAddress& addr, const NetAddress& src) const;
  int64_t calcOldBucket(const NetAddress& addr) const;
  bool addToNewBucket(const std::shared_ptr<knownAddress>& ka, int64_t bucketIdx);
  bool addToOldBucket(const std::shared_ptr<knownAddress>& ka, int64_t bucketIdx);
  void removeFromBucket(const std::shared_ptr<knownAddress>& ka, uint8_t bucketType,
                        int64_t bucketIdx);
  void removeFromAllBuckets(const std::shared_ptr<knownAddress>& ka);
  void expireNew(int64_t bucketIdx);
  void moveToOld(const std::shared_ptr<knownAddress>& ka);
  std::shared_ptr<knownAddress> pickOldest(uint8_t bucketType, int64_t bucketIdx);
  Bucket& getBucket(uint8_t bucketType, int64_t bucketIdx);

  void saveRoutine();
  void saveToFile(const std::string& path) const;
  // Whether a file was read; aborts on a file that exists but does not load.
  bool loadFromFile(const std::string& path);

  const std::string filePath_;
  mutable std::mutex mtx_;  // guards everything below but the flags and the thread
  std::mt19937_64 rand_;
  std::string key_;
  std::unordered_map<std::string, NetAddress> ourAddrs_;
  std::unordered_map<std::string_view, std::shared_ptr<knownAddress>> addrLookup_;
  std::vector<Bucket> addrNew_;
  std::vector<Bucket> addrOld_;
  int64_t nOld_ = 0;
  int64_t nNew_ = 0;

  mutable std::mutex saveMtx_;  // one save at a time; taken before mtx_

  std::atomic<uint32_t> started_{0};
  std::atomic<uint32_t> stopped_{0};
  common::Channel<common::Empty> quit_;
  std::thread saveThread_;
};

std::shared_ptr<AddrBook> NewAddrBook(const std::string& filePath);

}  // namespace p2p::pex
