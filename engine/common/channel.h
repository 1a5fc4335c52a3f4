// Channels: how the node's threads hand values to each other.
//
// A Channel<T> is a queue with a fixed capacity. Capacity 0 makes it a rendezvous: a send
// completes only when a receiver takes the value at that moment, so TrySend on such a channel
// succeeds exactly when some thread is blocked receiving from it (the throttle timer relies on
// this). A positive capacity buffers that many values.
//
// Close is a broadcast: every blocked receiver and sender wakes, later sends fail, and
// receivers drain what is buffered and then see "closed" (an empty optional). A
// Channel<Empty> that is only ever closed is a one-shot stop signal.
//
// One thread waits on several channels with Select: each case is a send to or a receive from
// one channel, the first case that can complete does, and Select returns its index. When
// several are ready at once, the first listed wins, so list stop signals first.
//
//   std::optional<Time> tick;
//   std::optional<Msg> msg;
//   switch (common::Select({quit.RecvCase(), timer.Ch.RecvCase(&tick), inbox.RecvCase(&msg)})) {
//     case 0: return;
//     case 1: ...
//   }
//
// Deadlines and timeouts are on the process's clock (GetClock()), so a test's fake clock
// drives them.
//
// Channels may be used from any number of threads. A Channel must outlive every operation
// on it; it is neither copied nor moved.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/clock.h"

namespace common {

// The value of a pure signal.
struct Empty {};

class ChannelBase;
struct SelectCase;

// The engine of Select, Send and Receive. Returns the index of the completed case, or -1
// when !block and nothing was ready, or when the deadline passed first.
inline int SelectImpl(const SelectCase* cases, size_t n,
                      const std::chrono::steady_clock::time_point* deadline, bool block);

namespace chan_detail {

// One blocked Send, Receive or Select, on the blocked thread's stack. Entries for it sit in
// the queues of every channel it waits on; whoever completes one of its cases (or its own
// timeout) first claims it, and only the claimer touches its slots.
struct Waiter {
  std::atomic<bool> claimed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // under mu
  int fired = -1;     // written before done

  bool TryClaim() {
    bool expected = false;
    return claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  // Notifies under the lock: the waiter cannot return (and free this object) before we
  // release it, and we touch nothing after.
  void Wake(int index) {
    std::lock_guard<std::mutex> lock(mu);
    fired = index;
    done = true;
    cv.notify_one();
  }
};

}  // namespace chan_detail

// One case of a Select; made by Channel<T>::SendCase and Channel<T>::RecvCase.
struct SelectCase {
  ChannelBase* ch = nullptr;
  bool send = false;
  void* slot = nullptr;  // send: T* moved from when sent; receive: std::optional<T>* or null
  bool* sent = nullptr;  // send only: true when sent, false when the channel was closed
};

class ChannelBase {
 public:
  ChannelBase() = default;
  ChannelBase(const ChannelBase&) = delete;
  ChannelBase& operator=(const ChannelBase&) = delete;
  virtual ~ChannelBase() = default;

 protected:
  friend int SelectImpl(const SelectCase* cases, size_t n,
                        const std::chrono::steady_clock::time_point* deadline, bool block);

  // All three run with mu_ held. TryCaseLocked completes the case now if it can (a closed
  // channel completes every case, unsuccessfully) and reports whether it did.
  virtual bool TryCaseLocked(const SelectCase& c) = 0;
  virtual void EnqueueLocked(chan_detail::Waiter* w, int index, const SelectCase& c) = 0;
  virtual void DequeueLocked(const chan_detail::Waiter* w) = 0;

  mutable std::mutex mu_;
};

namespace chan_detail {

// The distinct channels of a Select in address order, locked and unlocked together; the
// fixed order keeps two Selects over the same channels from deadlocking.
class LockSet {
 public:
  LockSet(const SelectCase* cases, size_t n) {
    ChannelBase** out = n <= kInline ? inline_ : (heap_.resize(n), heap_.data());
    for (size_t i = 0; i < n; ++i) out[i] = cases[i].ch;
    std::sort(out, out + n);
    n_ = static_cast<size_t>(std::unique(out, out + n) - out);
    chans_ = out;
  }
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < n_; ++i) f(chans_[i]);
  }
  size_t size() const { return n_; }
  ChannelBase* at(size_t i) const { return chans_[i]; }

 private:
  static constexpr size_t kInline = 8;
  ChannelBase* inline_[kInline];
  std::vector<ChannelBase*> heap_;
  ChannelBase** chans_ = nullptr;
  size_t n_ = 0;
};

}  // namespace chan_detail

// Blocks until one case completes; returns its index. REQUIRES: at least one case.
inline int Select(std::initializer_list<SelectCase> cases) {
  return SelectImpl(cases.begin(), cases.size(), nullptr, true);
}
// As Select, but gives up at the deadline and returns -1.
inline int SelectUntil(std::initializer_list<SelectCase> cases,
                       std::chrono::steady_clock::time_point deadline) {
  return SelectImpl(cases.begin(), cases.size(), &deadline, true);
}
inline int SelectFor(std::initializer_list<SelectCase> cases,
                     std::chrono::steady_clock::duration timeout) {
  auto deadline = GetClock().Now() + timeout;
  return SelectImpl(cases.begin(), cases.size(), &deadline, true);
}
// Completes a case that is ready now, or returns -1 without waiting.
inline int TrySelect(std::initializer_list<SelectCase> cases) {
  return SelectImpl(cases.begin(), cases.size(), nullptr, false);
}

template <class T>
class Channel final : public ChannelBase {
 public:
  // capacity 0: rendezvous; otherwise up to capacity values wait in the channel.
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}

  // Blocks until the value is taken (rendezvous) or buffered. False when the channel is or
  // becomes closed first; the value is then dropped.
  bool Send(T v) { return sendImpl(v, nullptr, true); }
  // Sends only if a receiver is waiting or there is room now.
  bool TrySend(T v) { return sendImpl(v, nullptr, false); }
  // False on timeout or close.
  bool SendFor(T v, std::chrono::steady_clock::duration timeout) {
    auto deadline = GetClock().Now() + timeout;
    return sendImpl(v, &deadline, true);
  }

  // Blocks for a value; empty once the channel is closed and drained.
  std::optional<T> Receive() { return recvImpl(nullptr, true); }
  // A value ready now, or empty.
  std::optional<T> TryReceive() { return recvImpl(nullptr, false); }
  // Empty on timeout or when closed and drained (Closed() tells which).
  std::optional<T> ReceiveFor(std::chrono::steady_clock::duration timeout) {
    auto deadline = GetClock().Now() + timeout;
    return recvImpl(&deadline, true);
  }
  std::optional<T> ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
    return recvImpl(&deadline, true);
  }

  // Idempotent. Wakes every blocked sender (unsent) and receiver (empty).
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& r : recvq_) {
      if (!r.w->TryClaim()) continue;
      if (r.out) r.out->reset();
      r.w->Wake(r.index);
    }
    for (auto& s : sendq_) {
      if (!s.w->TryClaim()) continue;
      if (s.sent) *s.sent = false;
      s.w->Wake(s.index);
    }
    recvq_.clear();
    sendq_.clear();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Values buffered now.
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }

  // A Select case that sends *v (moved from only when sent). *sent, when given, tells whether
  // it was sent or the channel was closed. v must live until the Select returns.
  SelectCase SendCase(T* v, bool* sent = nullptr) { return SelectCase{this, true, v, sent}; }
  // A Select case that receives into *out (empty when closed); null out discards the value.
  SelectCase RecvCase(std::optional<T>* out = nullptr) {
    return SelectCase{this, false, out, nullptr};
  }

 protected:
  bool TryCaseLocked(const SelectCase& c) override {
    if (c.send) {
      T& v = *static_cast<T*>(c.slot);
      if (closed_) {
        if (c.sent) *c.sent = false;
        return true;
      }
      if (RecvEntry r; claimReceiver(r)) {
        if (r.out) r.out->emplace(std::move(v));
        r.w->Wake(r.index);
      } else if (buf_.size() < cap_) {
        buf_.push_back(std::move(v));
      } else {
        return false;
      }
      if (c.sent) *c.sent = true;
      return true;
    }
    auto* out = static_cast<std::optional<T>*>(c.slot);
    if (!buf_.empty()) {
      if (out) out->emplace(std::move(buf_.front()));
      buf_.pop_front();
      // A sender blocked on a full buffer gets its value in behind.
      if (SendEntry s; claimSender(s)) {
        buf_.push_back(std::move(*s.v));
        if (s.sent) *s.sent = true;
        s.w->Wake(s.index);
      }
      return true;
    }
    if (SendEntry s; claimSender(s)) {
      if (out) out->emplace(std::move(*s.v));
      if (s.sent) *s.sent = true;
      s.w->Wake(s.index);
      return true;
    }
    if (closed_) {
      if (out) out->reset();
      return true;
    }
    return false;
  }

  void EnqueueLocked(chan_detail::Waiter* w, int index, const SelectCase& c) override {
    if (c.send) {
      sendq_.push_back(SendEntry{w, index, static_cast<T*>(c.slot), c.sent});
    } else {
      recvq_.push_back(RecvEntry{w, index, static_cast<std::optional<T>*>(c.slot)});
    }
  }

  void DequeueLocked(const chan_detail::Waiter* w) override {
    std::erase_if(sendq_, [w](const SendEntry& e) { return e.w == w; });
    std::erase_if(recvq_, [w](const RecvEntry& e) { return e.w == w; });
  }

 private:
  struct RecvEntry {
    chan_detail::Waiter* w = nullptr;
    int index = 0;
    std::optional<T>* out = nullptr;
  };
  struct SendEntry {
    chan_detail::Waiter* w = nullptr;
    int index = 0;
    T* v = nullptr;
    bool* sent = nullptr;
  };

  // Pops queued entries until one whose waiter we win; entries of waiters already completed
  // elsewhere are dropped on the way (their owners dequeue the rest themselves).
  bool claimReceiver(RecvEntry& out) {
    while (!recvq_.empty()) {
      RecvEntry e = recvq_.front();
      recvq_.pop_front();
      if (e.w->TryClaim()) {
        out = e;
        return true;
      }
    }
    return false;
  }
  bool claimSender(SendEntry& out) {
    while (!sendq_.empty()) {
      SendEntry e = sendq_.front();
      sendq_.pop_front();
      if (e.w->TryClaim()) {
        out = e;
        return true;
      }
    }
    return false;
  }

  bool sendImpl(T& v, const std::chrono::steady_clock::time_point* deadline, bool block) {
    bool sent = false;
    SelectCase c = SendCase(&v, &sent);
    {
      // The common case completes at once; only a wait needs the Select machinery.
      std::lock_guard<std::mutex> lock(mu_);
      if (TryCaseLocked(c)) return sent;
    }
    return block && SelectImpl(&c, 1, deadline, true) == 0 && sent;
  }
  std::optional<T> recvImpl(const std::chrono::steady_clock::time_point* deadline, bool block) {
    std::optional<T> out;
    SelectCase c = RecvCase(&out);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (TryCaseLocked(c)) return out;
    }
    if (block) SelectImpl(&c, 1, deadline, true);
    return out;
  }

  const size_t cap_;
  bool closed_ = false;
  std::deque<T> buf_;
  std::deque<RecvEntry> recvq_;
  std::deque<SendEntry> sendq_;
};

inline int SelectImpl(const SelectCase* cases, size_t n,
                      const std::chrono::steady_clock::time_point* deadline, bool block) {
  chan_detail::LockSet chans(cases, n);
  auto lockAll = [&] { chans.ForEach([](ChannelBase* c) { c->mu_.lock(); }); };
  auto unlockAll = [&] { chans.ForEach([](ChannelBase* c) { c->mu_.unlock(); }); };

  lockAll();
  for (size_t i = 0; i < n; ++i) {
    if (cases[i].ch->TryCaseLocked(cases[i])) {
      unlockAll();
      return static_cast<int>(i);
    }
  }
  if (!block) {
    unlockAll();
    return -1;
  }
  chan_detail::Waiter w;
  for (size_t i = 0; i < n; ++i) cases[i].ch->EnqueueLocked(&w, static_cast<int>(i), cases[i]);
  unlockAll();

  bool timedOut = false;
  {
    std::unique_lock<std::mutex> lock(w.mu);
    if (deadline == nullptr) {
      w.cv.wait(lock, [&] { return w.done; });
    } else if (!GetClock().WaitUntil(w.cv, lock, *deadline, [&] { return w.done; })) {
      // Our own claim cancels the wait; losing it means a case is completing right now.
      if (w.TryClaim()) {
        timedOut = true;
      } else {
        w.cv.wait(lock, [&] { return w.done; });
      }
    }
  }
  // No channel may keep a pointer to w once we return.
  lockAll();
  chans.ForEach([&](ChannelBase* c) { c->DequeueLocked(&w); });
  unlockAll();
  return timedOut ? -1 : w.fired;
}

}  // namespace common
