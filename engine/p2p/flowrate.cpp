/*
 * Meters a byte stream in fixed time samples and holds back a mover that exceeds its rate. Limit
 * grants room but reserves nothing, so the mover must report what it moved through Update. Both,
 * like GetStatus, first roll the shared counters forward to the present under one mutex; no
 * background thread does it.
 */
#include "engine/p2p/flowrate.h"

#include <algorithm>

#include "engine/common/clock.h"
#include "engine/common/error.h"

namespace p2p {

RateMonitor::RateMonitor(Duration sampleRate, Duration windowSize)
    : sampleRate_(sampleRate),
      windowSamples_(static_cast<int>(
          std::clamp<int64_t>(windowSize / sampleRate, 1, static_cast<int64_t>(kMaxWindow)))),
      start_(common::GetClock().Now()) {
  if (sampleRate <= Duration::zero()) throw common::Panic("RateMonitor: sample rate must be > 0");
}

// The 128-bit product keeps a large rate times the tick count from overflowing.
int64_t RateMonitor::shareLocked(int64_t rate) const {
  // rate bytes per second over one sample, at least one byte.
  int64_t share = static_cast<int64_t>(static_cast<__int128>(rate) * sampleRate_.count() /
                                       Duration(std::chrono::seconds(1)).count());
  return std::max<int64_t>(share, 1);
}

// At a share of 5120, a 10300-byte sample carries 5180, which still fills the next sample, then
// 60, which leaves room.
void RateMonitor::advanceLocked(TimePoint now) {
  int64_t idx = now < start_ ? 0 : (now - start_) / sampleRate_;
  int64_t gap = idx - sampleIndex_;
  if (gap <= 0) return;
  const int64_t perSecond = Duration(std::chrono::seconds(1)) / sampleRate_;
  for (int64_t k = 0; k < gap; ++k) {
    // Past a whole window of empty samples nothing more changes.
    if (k > windowSamples_ && sBytes_ == 0) break;
    history_[histPos_] = sRecorded_;
    histPos_ = (histPos_ + 1) % windowSamples_;
    histLen_ = std::min(histLen_ + 1, windowSamples_);
    lastRate_ = sRecorded_ * perSecond;
    peak_ = std::max(peak_, lastRate_);
    // Bytes beyond the sample's share count against the next one; an idle sample gives no
    // credit.
    sBytes_ = limitRate_ >= 1 ? std::max<int64_t>(0, sBytes_ - shareLocked(limitRate_)) : 0;
    sRecorded_ = 0;
  }
  sampleIndex_ = idx;
}

int64_t RateMonitor::Update(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Closes elapsed samples first, so n counts in the present one.
  advanceLocked(common::GetClock().Now());
  sBytes_ += n;
  sRecorded_ += n;
  bytes_ += n;
  return n;
}

int64_t RateMonitor::Limit(int64_t want, int64_t rate, bool block,
                           common::Channel<common::Empty>* cancel) {
  if (want < 1 || rate < 1) return want;
  std::unique_lock<std::mutex> lock(mu_);
  // Kept for advanceLocked, which drops excess instead of carrying it until a rate is set.
  limitRate_ = rate;
  // Loops because carried excess can fill several samples in a row.
  for (;;) {
    advanceLocked(common::GetClock().Now());
    int64_t share = shareLocked(rate);
    if (sBytes_ < share) return std::min(want, share - sBytes_);
    if (!block) return 0;
    TimePoint next = start_ + (sampleIndex_ + 1) * sampleRate_;
    // Waiting unlocked lets Update and GetStatus run meanwhile.
    lock.unlock();
    if (cancel != nullptr) {
      cancel->ReceiveUntil(next);
      if (cancel->Closed()) return 0;
    } else {
      common::GetClock().SleepUntil(next);
    }
    lock.lock();
  }
}

RateMonitor::Status RateMonitor::GetStatus() {
  std::lock_guard<std::mutex> lock(mu_);
  TimePoint now = common::GetClock().Now();
  advanceLocked(now);
  Status s;
  s.Bytes = bytes_;
  s.CurRate = lastRate_;
  s.PeakRate = peak_;
  s.Elapsed = now - start_;
  if (histLen_ > 0) {
    int64_t sum = 0;
    for (int i = 0; i < histLen_; ++i) sum += history_[i];
    // Dividing by histLen_ keeps the average right before the window fills.
    s.AvgRate = sum * (Duration(std::chrono::seconds(1)) / sampleRate_) / histLen_;
  }
  return s;
}

}  // namespace p2p
