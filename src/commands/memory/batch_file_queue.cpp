/*
 * Passes files from putters to a taker under one mutex, with separate condition variables for each
 * side. Put waits for room, and TakeAll waits until a handover is worthwhile, then empties the
 * queue in one go. Close wakes both sides.
 */
#include "commands/memory/batch_file_queue.h"

#include <mutex>
#include <utility>

#include "api/memory_service.h"
#include "net/context.h"

namespace velmora::commands::memory {

bool fileQueue::hasRoomFor(int64_t size) const {
  // An empty queue accepts any size; otherwise a file above the byte limit would wait forever.
  if (items_.empty()) return true;
  return static_cast<int>(items_.size()) < createBatchMaxFileCount &&
         bytes_ + size <= fileQueueMaxBytes;
}

bool fileQueue::readyForTaker() const {
  // Closed counts as ready even with files left: TakeAll delivers those first, and the following
  // call returns kClosed.
  if (closed_) return true;
  if (items_.empty()) return false;
  return blockedPutters_ > 0 || static_cast<int>(items_.size()) >= createBatchMaxFileCount ||
         bytes_ >= fileQueueMaxBytes;
}

bool fileQueue::Put(const net::Context& ctx, batchFile f, const std::function<void()>& beforeWait) {
  const int64_t size = static_cast<int64_t>(f.content.size());
  net::Context::Registration reg;
  bool watched = false;
  std::unique_lock<std::mutex> l(mu_);
  if (!closed_ && !ctx.Done() && !hasRoomFor(size)) {
    if (beforeWait) {
      // The queue may change while unlocked, so the wait below tests closing and room again.
      l.unlock();
      beforeWait();
      l.lock();
    }
    // The taker waits for a full queue; a putter that has to wait counts as
    // full, and is marked so before the lock is let go.
    ++blockedPutters_;
    if (takersWaiting_ > 0) takers_.notify_one();
    waitFor(l, putters_, puttersWaiting_, ctx, reg, watched,
            [&] { return closed_ || hasRoomFor(size); });
    --blockedPutters_;
  }
  if (closed_ || ctx.Done()) return false;
  items_.push_back(std::move(f));
  bytes_ += size;
  if (takersWaiting_ > 0 && readyForTaker()) takers_.notify_one();
  return true;
}

fileQueue::Got fileQueue::TakeAll(const net::Context& ctx, std::vector<batchFile>& out) {
  net::Context::Registration reg;
  bool watched = false;
  std::unique_lock<std::mutex> l(mu_);
  waitFor(l, takers_, takersWaiting_, ctx, reg, watched, [&] { return readyForTaker(); });
  if (ctx.Done()) return Got::kCanceled;
  if (items_.empty()) return Got::kClosed;
  for (auto& f : items_) out.push_back(std::move(f));
  items_.clear();
  bytes_ = 0;
  // Emptying the queue may make room for several putters, so all are woken.
  if (puttersWaiting_ > 0) putters_.notify_all();
  return Got::kFiles;
}

void fileQueue::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  takers_.notify_all();
  putters_.notify_all();
}

}  // namespace velmora::commands::memory
