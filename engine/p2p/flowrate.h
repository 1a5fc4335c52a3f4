// Transfer-rate monitor: measures the bytes moved on one direction of a connection and makes
// the mover wait while it goes faster than a given rate.
//
// Time is cut into samples (100 ms by default) counted from the monitor's creation on the
// process clock. Leave to move more is given while the current sample holds fewer than
// rate x sample bytes (at least 1); otherwise the caller waits for the next sample, one
// sample at a time. Bytes recorded beyond a sample's share are carried into the next sample,
// so a mover that records more than a share at once (a batch of packets) still averages no
// more than the rate. An idle sample carries nothing: credit never builds up.
//
// The rates it reports are averaged over a window (1 s by default) of whole samples.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/common/channel.h"

namespace p2p {

class RateMonitor {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  // REQUIRES: sampleRate > 0, windowSize >= sampleRate.
  explicit RateMonitor(Duration sampleRate = std::chrono::milliseconds(100),
                       Duration windowSize = std::chrono::seconds(1));

  // Records n transferred bytes. Returns n.
  int64_t Update(int64_t n);

  // Leave to move up to want bytes at rate bytes per second: waits (when block) until the
  // current sample has room, then returns how many bytes of want the sample still admits
  // (at least 1), or want when rate < 1 (no limit). Without block, returns 0 when there is
  // no room. A closed cancel channel ends the wait at once with 0.
  int64_t Limit(int64_t want, int64_t rate, bool block,
                common::Channel<common::Empty>* cancel = nullptr);

  struct Status {
    int64_t Bytes = 0;     // total recorded
    int64_t CurRate = 0;   // bytes per second in the last whole sample
    int64_t AvgRate = 0;   // bytes per second over the window of whole samples
    int64_t PeakRate = 0;  // highest CurRate seen
    Duration Elapsed{};    // since creation
  };
  Status GetStatus();

 private:
  // Moves the sample state up to now. REQUIRES: mu_ held.
  void advanceLocked(TimePoint now);
  int64_t shareLocked(int64_t rate) const;

  std::mutex mu_;
  const Duration sampleRate_;
  const int windowSamples_;
  const TimePoint start_;
  int64_t sampleIndex_ = 0;  // the sample that sBytes_ counts in
  int64_t sBytes_ = 0;       // bytes counted in the current sample (with carried excess)
  int64_t sRecorded_ = 0;    // bytes actually recorded in the current sample
  int64_t bytes_ = 0;
  int64_t peak_ = 0;
  int64_t lastRate_ = 0;
  static constexpr int kMaxWindow = 64;
  int64_t history_[kMaxWindow] = {};  // recorded bytes of the last whole samples, ring
  int histLen_ = 0, histPos_ = 0;
  int64_t limitRate_ = 0;  // the rate of the last Limit, for carrying excess
};

}  // namespace p2p
