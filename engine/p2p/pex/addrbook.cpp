/*
 * Keeps the peer addresses a node has heard of, sorted by keyed hashes into "new" buckets for
 * addresses only heard of and "old" buckets for those marked good. An address enters through
 * AddAddress, moves to an old bucket on MarkGood, and leaves on MarkBad or when a full new bucket
 * needs room. The buckets, the lookup by address text and the two counters describe the same
 * entries and have to change together under mtx_; the bucket helpers take no lock and rely on
 * their caller holding it. Start loads the file and then runs a thread that saves the book at
 * intervals and once more on Stop.
 */
#include "engine/p2p/pex/addrbook.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/common/clock.h"
#include "engine/common/os.h"
#include "engine/common/repeat_timer.h"
#include "engine/logger/logger.h"
#include "engine/p2p/pex/addrbook_file.h"

namespace p2p::pex {
namespace {

const logger::Logger& blog() {
  static const logger::Logger l = logger::New("module", "p2p");
  return l;
}

// t moved by secs seconds.
common::Time shifted(const common::Time& t, int64_t secs) {
  common::Time out = t;
  out.sec += secs;
  return out;
}

// Both are in seconds, the unit shifted() takes; kDay is 86400.
constexpr int64_t kMinute = 60;
constexpr int64_t kDay = 24 * 60 * kMinute;

// Draws from [0, n) with the book's generator. REQUIRES: n > 0.
int64_t intn(std::mt19937_64& r, int64_t n) {
  // The distribution includes its upper bound, hence n - 1. With n = 1 the result is always 0;
  // with n = 0 the bound would wrap to the largest uint64_t.
  return static_cast<int64_t>(
      std::uniform_int_distribution<uint64_t>(0, static_cast<uint64_t>(n) - 1)(r));
}

// Dotted decimal, without the cost of a formatted print on the path of every address.
void dotted(const uint8_t* b, std::string& out) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out.push_back('.');
    // Leading zeros are left out but inner ones kept: 105 gives '1', then 105 / 10 % 10 = 0, then
    // '5', while 7 gives just its last digit.
    const unsigned v = b[i];
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
}

// The 16-byte form of ip (4-byte IPv4 becomes IPv4-mapped).
common::Bytes sixteen(const common::Bytes& ip) {
  // Any other length passes through unchanged, so an empty source IP stays empty.
  if (ip.size() != 4) return ip;
  common::Bytes out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

bool wellFormedIP(const common::Bytes& ip) { return ip.size() == 4 || ip.size() == 16; }

}  // namespace

// ---- knownAddress ----

bool knownAddress::isBad(const common::Time& now) const {
  // Tried in the last minute: give it time.
  if (shifted(now, -kMinute) < LastAttempt) return false;
  // No attempt for 30 days makes an entry bad whatever its past successes.
  if (LastAttempt < shifted(now, -30 * kDay)) return true;
  // MarkGood resets Attempts, so it counts the tries since the last success. An address that never
  // worked is given up after 3 of them, one that once worked only after 10 and a week without
  // success.
  if (LastSuccess.IsZero() && Attempts >= 3) return true;
  if (LastSuccess < shifted(now, -7 * kDay) && Attempts >= 10) return true;
  return false;
}

// Returns the number of buckets after the change, or -1 with nothing changed when idx is already
// there. Callers compare the result with 1 to spot the first bucket, so a refused call moves no
// counter.
int64_t knownAddress::addBucketRef(int64_t idx) {
  if (std::find(Buckets.begin(), Buckets.end(), idx) != Buckets.end()) {
    blog().Warn("Bucket already exists in ka.Buckets: " + String());
    return -1;
  }
  Buckets.push_back(idx);
  return static_cast<int64_t>(Buckets.size());
}

// Mirror of addBucketRef: 0 tells the caller that the last bucket is gone, and -1 that idx was not
// listed, which must not be taken for 0.
int64_t knownAddress::removeBucketRef(int64_t idx) {
  auto it = std::find(Buckets.begin(), Buckets.end(), idx);
  if (it == Buckets.end()) {
    blog().Warn("bucketIdx not found in ka.Buckets: " + String());
    return -1;
  }
  Buckets.erase(it);
  return static_cast<int64_t>(Buckets.size());
}

std::string knownAddress::String() const {
  std::string out = "knownAddress{" + Addr.String() + " from " + Src.String() + ", ";
  out += isNew() ? "new" : isOld() ? "old" : "type " + std::to_string(BucketType);
  out += ", attempts " + std::to_string(Attempts) + ", buckets [";
  for (size_t i = 0; i < Buckets.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(Buckets[i]);
  }
  return out + "]}";
}

// ---- groups and hashes ----

std::string groupKey(const NetAddress& na) {
  // All local addresses share one group, and so do all unroutable ones. Such addresses are refused
  // as entries but can still occur as the source of one.
  if (na.Local()) return "local";
  if (!na.Routable()) return "unroutable";
  std::string out;
  out.reserve(48);
  const uint8_t* ip = na.IP.data();
  if (na.IsIPv4()) {
    // An IPv4 address may come as 4 bytes or in its 16-byte mapped form, where it starts at byte
    // 12. Picking the offset gives both forms the same key.
    dotted(na.IP.size() == 4 ? ip : ip + 12, out);
    out += "/16";
  } else if (na.RFC6145() || na.RFC6052()) {
    dotted(ip + 12, out);
    out += "/16";
  } else if (na.RFC3964()) {
    // A 6to4 address carries its IPv4 address right after the two-byte 2002 prefix.
    dotted(ip + 2, out);
    out += "/16";
  } else if (na.RFC4380()) {
    // Teredo stores the client's IPv4 address in the last four bytes with every bit inverted. XOR
    // with 0xff restores it: 0x3f becomes 0xc0, which is 192.
    const uint8_t flipped[4] = {
        static_cast<uint8_t>(ip[12] ^ 0xff), static_cast<uint8_t>(ip[13] ^ 0xff),
        static_cast<uint8_t>(ip[14] ^ 0xff), static_cast<uint8_t>(ip[15] ^ 0xff)};
    dotted(flipped, out);
    out += "/16";
  } else {
    // Hurricane Electric hands out /36s inside 2001:470::/32.
    const bool he = ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x04 && ip[3] == 0x70;
    out = IPText(na.IP);
    out += he ? "/36" : "/32";
  }
  return out;
}

namespace {

// SHA-256 with the algorithm fetched once and one context per thread: OpenSSL's one-shot
// call looks the algorithm up under a lock every time, which costs as much as the hash.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    if (md_ == nullptr) throw common::Panic("SHA256 not available from OpenSSL");
  }
  ~Sha256() { EVP_MD_free(md_); }

  void Sum(const uint8_t* p, size_t n, uint8_t* out) const {
    // The context is reused by later calls on the same thread, with the init call below starting a
    // fresh digest each time. No two threads share one, so Sum needs no lock.
    thread_local Ctx ctx;
    unsigned len = 0;
    if (EVP_DigestInit_ex2(ctx.ctx, md_, nullptr) != 1 || EVP_DigestUpdate(ctx.ctx, p, n) != 1 ||
        EVP_DigestFinal_ex(ctx.ctx, out, &len) != 1) {
      throw common::Panic("SHA256 failed");
    }
  }

 private:
  struct Ctx {
    Ctx() : ctx(EVP_MD_CTX_new()) {
      if (ctx == nullptr) throw common::Panic("SHA256 context not available");
    }
    ~Ctx() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX* ctx;
  };
  EVP_MD* md_;
};

const Sha256& sha256() {
  static const Sha256* s = new Sha256;  // used by threads until the process ends
  return *s;
}

}  // namespace

std::array<uint8_t, 32> doubleSha256(common::ByteSpan data) {
  std::array<uint8_t, 32> first, second;
  sha256().Sum(data.data(), data.size(), first.data());
  sha256().Sum(first.data(), first.size(), second.data());
  return second;
}

namespace {

// U(D(parts...)): the first 8 bytes, big-endian, of the double SHA-256 of the parts joined.
template <class... Parts>
uint64_t hashParts(const Parts&... parts) {
  // Keys, group keys and texts are short; the stack buffer covers the usual case.
  const size_t total = (std::string_view(parts).size() + ...);
  uint8_t stackBuf[256];
  std::vector<uint8_t> heapBuf;
  uint8_t* buf = stackBuf;
  if (total > sizeof stackBuf) {
    heapBuf.resize(total);
    buf = heapBuf.data();
  }
  size_t off = 0;
  ((std::memcpy(buf + off, std::string_view(parts).data(), std::string_view(parts).size()),
    off += std::string_view(parts).size()),
   ...);
  return common::GetUint64BE(doubleSha256(common::ByteSpan(buf, total)).data());
}

// Writes v as 8 bytes, highest first: 258 becomes six zero bytes, then 1 and 2. The zeros survive
// hashing because hashParts goes by the string's size, not by a terminator.
std::string be8(uint64_t v) {
  std::string s(8, '\0');
  common::PutUint64BE(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

}  // namespace

// The first hash reduces the address and source groups to one of kNewBucketsPerGroup values, and
// the second mixes in only the source group and that value. One source group can therefore reach
// at most kNewBucketsPerGroup buckets, however many addresses it sends. Both hashes include key_,
// so the layout depends on the book's key.
int64_t AddrBook::calcNewBucket(const NetAddress& addr, const NetAddress& src) const {
  const std::string ga = groupKey(addr), gs = groupKey(src);
  const uint64_t v = hashParts(key_, ga, gs) % kNewBucketsPerGroup;
  return static_cast<int64_t>(hashParts(key_, gs, be8(v)) % kNewBucketCount);
}

// Same two steps, but with the address text first and its own group second, so addresses with one
// group key share at most kOldBucketsPerGroup old buckets. The source plays no part.
int64_t AddrBook::calcOldBucket(const NetAddress& addr) const {
  const uint64_t v = hashParts(key_, addr.String()) % kOldBucketsPerGroup;
  return static_cast<int64_t>(hashParts(key_, groupKey(addr), be8(v)) % kOldBucketCount);
}

int64_t AddrBook::NewBucketOf(const NetAddress& addr, const NetAddress& src) const {
  // The lock is needed even for this calculation, because loadFromFile replaces key_.
  std::scoped_lock lock(mtx_);
  return calcNewBucket(addr, src);
}

int64_t AddrBook::OldBucketOf(const NetAddress& addr) const {
  std::scoped_lock lock(mtx_);
  return calcOldBucket(addr);
}

// ---- the book ----

AddrBook::AddrBook(Token, std::string filePath)
    : filePath_(std::move(filePath)),
      rand_(static_cast<uint64_t>(common::Time::Now().UnixNano())),
      key_(common::CRandHex(24)),
      addrNew_(kNewBucketCount),
      addrOld_(kOldBucketCount) {}

std::shared_ptr<AddrBook> NewAddrBook(const std::string& filePath) {
  return std::make_shared<AddrBook>(AddrBook::Token{}, filePath);
}

AddrBook::~AddrBook() {
  // A std::thread destroyed while still joinable ends the process, and the save thread uses this
  // object through a plain pointer, so it has to be joined before the members go.
  if (started_.load() != 0) Stop();
}

void AddrBook::Start() {
  uint32_t expected = 0;
  // started_ is never reset, so a book starts once and a second call does nothing.
  if (!started_.compare_exchange_strong(expected, 1)) return;
  blog().Info("Starting AddrBook");
  // Loading comes before the thread starts; otherwise an early save could replace the file with a
  // book that is still empty.
  loadFromFile(filePath_);
  saveThread_ = std::thread([this] { saveRoutine(); });
}

void AddrBook::Stop() {
  uint32_t expected = 0;
  if (!stopped_.compare_exchange_strong(expected, 1)) return;
  blog().Info("Stopping AddrBook");
  // Closing quit_ wakes the Select in saveRoutine, and the join then waits for the final save. A
  // second caller has already returned above without waiting.
  quit_.Close();
  if (saveThread_.joinable()) saveThread_.join();
}

void AddrBook::saveRoutine() {
  auto timer = common::NewRepeatTimer("dumpAddress", kDumpAddressInterval);
  for (;;) {
    std::optional<common::Time> tick;
    // Select returns the index of the case that fired, and 0 is quit_.
    if (common::Select({quit_.RecvCase(), timer->Ch.RecvCase(&tick)}) == 0) break;
    // Size() and saveToFile() each take mtx_ themselves, so this thread must not hold it here.
    blog().Debug("Saving AddrBook to file", "size", Size());
    saveToFile(filePath_);
  }
  timer->Stop();
  // Keeps the changes made since the last tick.
  saveToFile(filePath_);
  blog().Info("Address handler done");
}

void AddrBook::AddOurAddress(const NetAddress& addr) {
  std::scoped_lock lock(mtx_);
  blog().Debug("Add our address to book", "addr", addr);
  // From now on addAddress ignores this address. An entry for it that is already in the book
  // stays.
  ourAddrs_[addr.String()] = addr;
}

std::vector<NetAddress> AddrBook::OurAddresses() const {
  std::scoped_lock lock(mtx_);
  std::vector<NetAddress> out;
  out.reserve(ourAddrs_.size());
  for (const auto& [text, addr] : ourAddrs_) out.push_back(addr);
  return out;
}

void AddrBook::AddAddress(const NetAddress& addr, const NetAddress& src) {
  std::scoped_lock lock(mtx_);
  blog().Debug("Add address to book", "addr", addr, "src", src);
  addAddress(addr, src);
}

void AddrBook::addAddress(const NetAddress& addr, const NetAddress& src) {
  // An IP of another length lies in no range, so the class tests would call it routable,
  // and its text would not load again: the book could not restart.
  if (!wellFormedIP(addr.IP) || !(src.IP.empty() || wellFormedIP(src.IP))) {
    blog().Debug("Dropping address with a malformed IP", "addr", addr, "src", src);
    return;
  }
  if (!addr.Routable()) {
    blog().Warn("Cannot add non-routable address " + addr.String());
    return;
  }
  std::string text = addr.String();
  if (!ourAddrs_.empty() && ourAddrs_.count(text) != 0) return;

  std::shared_ptr<knownAddress> ka;
  if (auto it = addrLookup_.find(text); it != addrLookup_.end()) {
    ka = it->second;
    if (ka->isOld()) return;
    // A known address may sit in several new buckets, up to this limit.
    if (ka->Buckets.size() >= kNewBucketsPerAddress) return;
    // The more buckets it is in, the less likely it joins another.
    const int64_t factor = 2 * static_cast<int64_t>(ka->Buckets.size());
    // With 1 bucket the address goes on with a chance of 1 in 2, with 3 buckets 1 in 6.
    if (intn(rand_, factor) != 0) return;
  } else {
    ka = std::make_shared<knownAddress>();
    ka->Addr = addr;
    ka->Src = src;
    // Counting the arrival as an attempt keeps isBad false for the first minute and makes
    // pickOldest prefer entries that have waited longer.
    ka->LastAttempt = common::Time::Now();
    ka->BucketType = bucketTypeNew;
    ka->key = std::move(text);
  }
  // This uses the source of the present call, while ka->Src keeps the first one. The same address
  // heard from another source group can so land in a further bucket.
  const int64_t bucket = calcNewBucket(addr, src);
  addToNewBucket(ka, bucket);
  blog().Info("Added new address", "address", addr, "total", nNew_ + nOld_);
}

AddrBook::Bucket& AddrBook::getBucket(uint8_t bucketType, int64_t bucketIdx) {
  if (bucketType == bucketTypeNew) return addrNew_.at(static_cast<size_t>(bucketIdx));
  if (bucketType == bucketTypeOld) return addrOld_.at(static_cast<size_t>(bucketIdx));
  throw common::Panic("Should not happen");
}

// True means the entry is in the bucket, including when it was there before. A full bucket never
// refuses: one of its entries makes way.
bool AddrBook::addToNewBucket(const std::shared_ptr<knownAddress>& ka, int64_t bucketIdx) {
  if (ka->isOld()) {
    blog().Warn("Cannot add address already in old bucket to a new bucket: " + ka->String());
    return false;
  }
  Bucket& bucket = getBucket(bucketTypeNew, bucketIdx);
  if (bucket.count(ka->key) != 0) return true;
  if (bucket.size() > kBucketSize) {
    blog().Info("new bucket is full, expiring old ");
    expireNew(bucketIdx);
  }
  bucket.emplace(ka->key, ka);
  // nNew_ counts addresses, not places: one that sits in buckets 5 and 9 is counted once, on its
  // first.
  if (ka->addBucketRef(bucketIdx) == 1) {
    ++nNew_;
    addrLookup_.try_emplace(ka->key, ka);
  }
  return true;
}

// An old entry lives in exactly one bucket, so one that still lists a bucket is refused. Unlike
// addToNewBucket, this returns false on a full bucket and evicts nothing; moveToOld makes the
// room.
bool AddrBook::addToOldBucket(const std::shared_ptr<knownAddress>& ka, int64_t bucketIdx) {
  if (ka->isNew()) {
    blog().Warn("Cannot add new address to old bucket: " + ka->String());
    return false;
  }
  if (!ka->Buckets.empty()) {
    blog().Warn("Cannot add already old address to another old bucket: " + ka->String());
    return false;
  }
  Bucket& bucket = getBucket(bucketTypeOld, bucketIdx);
  if (bucket.count(ka->key) != 0) return true;
  if (bucket.size() > kBucketSize) return false;
  bucket.emplace(ka->key, ka);
  if (ka->addBucketRef(bucketIdx) == 1) ++nOld_;
  // moveToOld has just erased this key through removeFromAllBuckets, so it has to be put back.
  addrLookup_[ka->key] = ka;
  return true;
}

void AddrBook::removeFromBucket(const std::shared_ptr<knownAddress>& ka, uint8_t bucketType,
                                int64_t bucketIdx) {
  if (ka->BucketType != bucketType) {
    blog().Warn("Bucket type mismatch: " + ka->String());
    return;
  }
  // ka may be held only by this bucket: keep it alive until we are done with it.
  std::shared_ptr<knownAddress> keep = ka;
  getBucket(bucketType, bucketIdx).erase(keep->key);
  // Only the loss of the last bucket takes the address out of the counter and the lookup. Taken
  // from bucket 5 while still in 9, it stays known.
  if (keep->removeBucketRef(bucketIdx) == 0) {
    if (bucketType == bucketTypeNew) {
      --nNew_;
    } else {
      --nOld_;
    }
    addrLookup_.erase(keep->key);
  }
}

void AddrBook::removeFromAllBuckets(const std::shared_ptr<knownAddress>& ka) {
  std::shared_ptr<knownAddress> keep = ka;
  // Erases from the buckets directly, because removeFromBucket would shrink keep->Buckets while
  // this loop walks it.
  for (int64_t idx : keep->Buckets) getBucket(keep->BucketType, idx).erase(keep->key);
  keep->Buckets.clear();
  if (keep->isNew()) {
    --nNew_;
  } else {
    --nOld_;
  }
  addrLookup_.erase(keep->key);
}

// Goes by LastAttempt, not by time of arrival. Null when the bucket is empty; on a tie the first
// one met stays.
std::shared_ptr<knownAddress> AddrBook::pickOldest(uint8_t bucketType, int64_t bucketIdx) {
  std::shared_ptr<knownAddress> oldest;
  for (const auto& [text, ka] : getBucket(bucketType, bucketIdx)) {
    if (!oldest || ka->LastAttempt < oldest->LastAttempt) oldest = ka;
  }
  return oldest;
}

// Removes a single entry: the first bad one met, or the one with the oldest attempt if none is
// bad.
void AddrBook::expireNew(int64_t bucketIdx) {
  const common::Time now = common::Time::Now();
  for (const auto& [text, ka] : getBucket(bucketTypeNew, bucketIdx)) {
    if (ka->isBad(now)) {
      blog().Info("expiring bad address " + ka->key);
      // The copied pointer keeps the entry alive once its map node is gone. The removal also
      // invalidates the loop's iterator, so the return must follow at once.
      removeFromBucket(std::shared_ptr<knownAddress>(ka), bucketTypeNew, bucketIdx);
      return;
    }
  }
  if (std::shared_ptr<knownAddress> oldest = pickOldest(bucketTypeNew, bucketIdx)) {
    removeFromBucket(oldest, bucketTypeNew, bucketIdx);
  }
}

void AddrBook::moveToOld(const std::shared_ptr<knownAddress>& ka) {
  if (ka->isOld()) {
    blog().Warn("Cannot promote address that is already old " + ka->String());
    return;
  }
  if (ka->Buckets.empty()) {
    blog().Warn("Cannot promote address that isn't in any new buckets " + ka->String());
    return;
  }
  std::shared_ptr<knownAddress> keep = ka;
  removeFromAllBuckets(keep);
  // The type changes exactly here: removeFromAllBuckets needs the former one to find the right
  // buckets and counter, and addToOldBucket rejects an entry that is still new.
  keep->BucketType = bucketTypeOld;
  const int64_t oldIdx = calcOldBucket(keep->Addr);
  if (addToOldBucket(keep, oldIdx)) return;
  // The old bucket is full: its oldest entry goes back to the new class.
  std::shared_ptr<knownAddress> oldest = pickOldest(bucketTypeOld, oldIdx);
  // The displaced entry follows the same order: out of its old bucket, then the type, then into a
  // new bucket, which may in turn expire an entry there. This frees the place for the second try
  // below.
  removeFromBucket(oldest, bucketTypeOld, oldIdx);
  oldest->BucketType = bucketTypeNew;
  addToNewBucket(oldest, calcNewBucket(oldest->Addr, oldest->Src));
  if (!addToOldBucket(keep, oldIdx)) {
    blog().Warn("Could not re-add ka " + keep->String() + " to oldBucketIdx " +
                std::to_string(oldIdx));
  }
}

bool AddrBook::NeedMoreAddrs() const { return Size() < kNeedAddressThreshold; }

int64_t AddrBook::Size() const {
  std::scoped_lock lock(mtx_);
  return nNew_ + nOld_;
}

std::optional<NetAddress> AddrBook::PickAddress(int64_t newBias) {
  std::scoped_lock lock(mtx_);
  if (nNew_ + nOld_ == 0) return std::nullopt;
  newBias = std::clamp<int64_t>(newBias, 0, 100);
  // Each class weighs the square root of its size times its share of the bias. With 100 old and 25
  // new entries and a bias of 50 that is 10 * 50 = 500 against 5 * 50 = 250, so old is drawn two
  // times in three. If both weights are 0 the strict comparison below picks the new class, so bias
  // 0 still yields an address when only new ones exist.
  const double oldCorrelation =
      std::sqrt(static_cast<double>(nOld_)) * static_cast<double>(100 - newBias);
  const double newCorrelation =
      std::sqrt(static_cast<double>(nNew_)) * static_cast<double>(newBias);
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(rand_);
  std::vector<Bucket>& buckets =
      (oldCorrelation + newCorrelation) * r < oldCorrelation ? addrOld_ : addrNew_;
  // A class with no entry in any bucket (bias 100 with only old entries, or a file that
  // counts entries no bucket holds) would keep the draw below going forever.
  if (std::all_of(buckets.begin(), buckets.end(), [](const Bucket& b) { return b.empty(); })) {
    return std::nullopt;
  }
  const Bucket* bucket = nullptr;
  while (bucket == nullptr || bucket->empty()) {
    // Buckets are drawn evenly and empty ones drawn again, so an entry in a sparse bucket comes up
    // more often than one in a crowded bucket.
    bucket = &buckets[static_cast<size_t>(intn(rand_, static_cast<int64_t>(buckets.size())))];
  }
  int64_t i = intn(rand_, static_cast<int64_t>(bucket->size()));
  for (const auto& [text, ka] : *bucket) {
    if (i-- == 0) return ka->Addr;
  }
  throw common::Panic("Should not happen");
}

void AddrBook::MarkAttempt(const NetAddress& addr) {
  std::scoped_lock lock(mtx_);
  auto it = addrLookup_.find(addr.String());
  if (it == addrLookup_.end()) return;
  it->second->LastAttempt = common::Time::Now();
  // Counts up until MarkGood sets it back to 0; isBad reads it.
  it->second->Attempts++;
}

void AddrBook::MarkGood(const NetAddress& addr) {
  std::scoped_lock lock(mtx_);
  auto it = addrLookup_.find(addr.String());
  if (it == addrLookup_.end()) return;
  std::shared_ptr<knownAddress> ka = it->second;
  const common::Time now = common::Time::Now();
  ka->LastSuccess = now;
  ka->LastAttempt = now;
  ka->Attempts = 0;
  // An address that is already old only has its times and attempts refreshed.
  if (ka->isNew()) moveToOld(ka);
}

void AddrBook::MarkBad(const NetAddress& addr) {
  std::scoped_lock lock(mtx_);
  auto it = addrLookup_.find(addr.String());
  if (it == addrLookup_.end()) return;
  // Drops the address without remembering it, so a later AddAddress can bring it back.
  removeFromAllBuckets(std::shared_ptr<knownAddress>(it->second));
}

std::vector<NetAddress> AddrBook::GetSelection() const {
  std::scoped_lock lock(mtx_);
  const int64_t n = nNew_ + nOld_;
  if (n == 0) return {};
  // Pointers are shuffled; only the chosen prefix is copied out.
  std::vector<const knownAddress*> all;
  all.reserve(addrLookup_.size());
  for (const auto& [text, ka] : addrLookup_) all.push_back(ka.get());
  const int64_t total = static_cast<int64_t>(all.size());
  // A book smaller than the minimum is returned whole. Otherwise the percentage applies, but never
  // below that minimum, and the line after caps the result.
  int64_t num = std::max(std::min(kMinGetSelection, total), total * kGetSelectionPercent / 100);
  num = std::min(num, kMaxGetSelection);
  for (int64_t i = 0; i < num; ++i) {
    // Partial Fisher-Yates shuffle: j is drawn from i up to total - 1, so places already filled
    // are not touched and no address is chosen twice.
    const int64_t j =
        static_cast<int64_t>(common::RandUint64n(static_cast<uint64_t>(total - i))) + i;
    std::swap(all[static_cast<size_t>(i)], all[static_cast<size_t>(j)]);
  }
  std::vector<NetAddress> out;
  out.reserve(static_cast<size_t>(num));
  for (int64_t i = 0; i < num; ++i) out.push_back(all[static_cast<size_t>(i)]->Addr);
  return out;
}

std::string AddrBook::Key() const {
  std::scoped_lock lock(mtx_);
  return key_;
}

std::optional<knownAddress> AddrBook::Lookup(const NetAddress& addr) const {
  std::scoped_lock lock(mtx_);
  auto it = addrLookup_.find(addr.String());
  if (it == addrLookup_.end()) return std::nullopt;
  // Returns a copy, which can be read without the lock and does not follow later changes.
  return *it->second;
}

size_t AddrBook::BucketLen(uint8_t bucketType, int64_t idx) const {
  std::scoped_lock lock(mtx_);
  // Any type other than bucketTypeNew reads the old buckets, and at() throws on an index out of
  // range.
  const auto& buckets = bucketType == bucketTypeNew ? addrNew_ : addrOld_;
  return buckets.at(static_cast<size_t>(idx)).size();
}

int64_t AddrBook::NumNew() const {
  std::scoped_lock lock(mtx_);
  return nNew_;
}

int64_t AddrBook::NumOld() const {
  std::scoped_lock lock(mtx_);
  return nOld_;
}

// ---- the file ----

void AddrBook::saveToFile(const std::string& path) const {
  // Saves run one at a time, each writing what it collected: a later save is never
  // overwritten by an earlier one. The book's lock is held only while collecting.
  std::scoped_lock saving(saveMtx_);
  std::string text;
  common::Error err;
  {
    std::scoped_lock lock(mtx_);
    std::vector<const knownAddress*> addrs;
    addrs.reserve(addrLookup_.size());
    for (const auto& [k, ka] : addrLookup_) addrs.push_back(ka.get());
    // Encoding has to finish under the lock, as addrs holds plain pointers to entries that other
    // calls may change or free.
    text = EncodeAddrBookJSON(key_, addrs, err);
  }
  if (err) {
    // A failed save is only logged: the book in memory is unaffected and the next tick tries
    // again.
    blog().Error("Failed to save AddrBook to file", "err", err);
    return;
  }
  if ((err = common::WriteFileAtomic(path, common::ToBytes(text)))) {
    blog().Error("Failed to save AddrBook to file", "file", path, "error", err);
  }
}

bool AddrBook::loadFromFile(const std::string& path) {
  // With no file the book keeps the random key from its constructor.
  if (!common::FileExists(path)) return false;
  common::Bytes data;
  if (common::Error err = common::ReadFile(path, data)) {
    common::Panicf("Error opening file %s: %s", path.c_str(), err.String().c_str());
  }
  addrBookJSON doc;
  if (common::Error err = DecodeAddrBookJSON(common::AsStringView(data), doc)) {
    common::Panicf("Error reading file %s: %s", path.c_str(), err.String().c_str());
  }
  std::scoped_lock lock(mtx_);
  // The saved bucket indexes below are used as they are, not computed again, so the key they were
  // made with has to come along.
  key_ = std::move(doc.Key);
  for (knownAddress& entry : doc.Addrs) {
    auto ka = std::make_shared<knownAddress>(std::move(entry));
    // Entries get the 16-byte form and their key is built from the result, so lookups by address
    // text find them.
    ka->Addr = NewNetAddressIPPort(sixteen(ka->Addr.IP), ka->Addr.Port);
    ka->Src = NewNetAddressIPPort(sixteen(ka->Src.IP), ka->Src.Port);
    ka->key = ka->Addr.String();
    for (int64_t idx : ka->Buckets) getBucket(ka->BucketType, idx).emplace(ka->key, ka);
    addrLookup_[ka->key] = ka;
    if (ka->isNew()) {
      ++nNew_;
    } else {
      ++nOld_;
    }
  }
  return true;
}

}  // namespace p2p::pex
