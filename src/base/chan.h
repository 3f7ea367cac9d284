// A queue between tasks (Chan) and the waiting it is built on (QueueWaits).
// Every wait ends when the task's context is cancelled. A context is any type
// with Done(), and OnCancel(fn) giving a Ctx::Registration that keeps fn
// registered while it lives (net::Context is one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::base {

// The waiting shared by queues between tasks: a lock, and waits that end
// when the task's context is cancelled. A wait registers for the context's
// cancellation only when it really has to block, and once for the whole
// operation, so that a put or take that finds room or a value costs one lock
// and no system call.
class QueueWaits {
 protected:
  using clock = std::chrono::steady_clock;

  // Waits on cv until ready() or the context ends (or until the time limit);
  // false when it gave up by the time limit. reg keeps the registration for
  // the caller's operation; it must outlive l's hold on the lock (declare it
  // before l), because a cancellation callback takes the lock.
  template <typename Ctx, typename Ready>
  bool waitFor(std::unique_lock<std::mutex>& l, std::condition_variable& cv, int& waiting,
               const Ctx& ctx, typename Ctx::Registration& reg, bool& watched, Ready ready,
               std::optional<clock::time_point> until = std::nullopt) {
    while (!ready() && !ctx.Done()) {
      if (until && clock::now() >= *until) return false;
      if (!watched) {
        // Registered without the lock held: a context that has already
        // ended runs the callback at once, and the callback takes the lock.
        watched = true;
        l.unlock();
        reg = ctx.OnCancel([this] { wakeAll(); });
        l.lock();
        continue;
      }
      ++waiting;
      if (until) {
        cv.wait_until(l, *until);
      } else {
        cv.wait(l);
      }
      --waiting;
    }
    return true;
  }
  void wakeAll() {
    std::lock_guard<std::mutex> l(mu_);
    takers_.notify_all();
    putters_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable takers_;   // waiting for a value
  std::condition_variable putters_;  // waiting for room, or for a hand-over to be taken
  int takersWaiting_ = 0;
  int puttersWaiting_ = 0;
};

// A queue between tasks. Capacity 0 is a hand-over: Put returns once a taker
// has the value. Put and Take give up when the context ends first.
template <typename T>
class Chan : QueueWaits {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  // False when the context ended (or the queue was closed) before the value
  // was taken in; the value is then dropped.
  template <typename Ctx>
  bool Put(const Ctx& ctx, T value) {
    typename Ctx::Registration reg;
    bool watched = false;
    std::unique_lock<std::mutex> l(mu_);
    const size_t room = cap_ == 0 ? 1 : cap_;
    waitFor(l, putters_, puttersWaiting_, ctx, reg, watched,
            [&] { return closed_ || items_.size() < room; });
    if (closed_ || ctx.Done()) return false;
    const uint64_t ticket = ++putSeq_;
    items_.push_back({ticket, std::move(value)});
    if (takersWaiting_ > 0) takers_.notify_one();
    if (cap_ > 0) return true;
    waitFor(l, putters_, puttersWaiting_, ctx, reg, watched, [&] { return takenSeq_ >= ticket; });
    if (takenSeq_ >= ticket) return true;
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        break;
      }
    }
    // Room for another putter.
    if (puttersWaiting_ > 0) putters_.notify_all();
    return false;
  }

  enum class Got { kValue, kClosed, kTimeout, kCanceled };
  struct TakeResult {
    Got got = Got::kClosed;
    std::optional<T> value;
  };

  // The next value; kClosed once the queue is closed and empty. With a time
  // limit that has passed, only a value already queued is taken.
  template <typename Ctx>
  TakeResult Take(const Ctx& ctx, std::optional<clock::time_point> until = std::nullopt) {
    typename Ctx::Registration reg;
    bool watched = false;
    std::unique_lock<std::mutex> l(mu_);
    if (!waitFor(
            l, takers_, takersWaiting_, ctx, reg, watched,
            [&] { return !items_.empty() || closed_; }, until)) {
      return {Got::kTimeout, std::nullopt};
    }
    if (ctx.Done()) return {Got::kCanceled, std::nullopt};
    if (items_.empty()) return {Got::kClosed, std::nullopt};
    Item it = std::move(items_.front());
    items_.pop_front();
    takenSeq_ = it.ticket;
    if (puttersWaiting_ > 0) {
      // A hand-over's putter waits for its own ticket: every waiting putter
      // must look. With a buffer, one slot came free.
      if (cap_ == 0) {
        putters_.notify_all();
      } else {
        putters_.notify_one();
      }
    }
    return {Got::kValue, std::move(it.value)};
  }

  // Takers blocked in Take right now (none can be missed by a put).
  int WaitingTakers() {
    std::lock_guard<std::mutex> l(mu_);
    return takersWaiting_;
  }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    takers_.notify_all();
    putters_.notify_all();
  }

 private:
  struct Item {
    uint64_t ticket;
    T value;
  };
  size_t cap_;
  std::deque<Item> items_;
  bool closed_ = false;
  uint64_t putSeq_ = 0;
  uint64_t takenSeq_ = 0;
};

}  // namespace velmora::base
