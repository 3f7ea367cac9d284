// The file queue between the scanner and the batcher of the batch pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/chan.h"
#include "commands/memory/batch_shared.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::commands::memory {

// The content the file queue holds at most (a larger file only on its own).
inline constexpr int64_t fileQueueMaxBytes = int64_t{16} << 20;

// The queue from the scanner to the batcher. It holds at most one batch's
// worth of files (createBatchMaxFileCount files and fileQueueMaxBytes of
// content), so the look-ahead stays small, and it wakes the batcher only
// once it is full, its putter has to wait, or it is closed: the batcher acts
// on whole batches, so a wake-up per file would only cost.
class fileQueue : base::QueueWaits {
 public:
  // False when the context ended first; the file is then dropped.
  // beforeWait runs, without the queue's lock, when the put has to wait for
  // room.
  bool Put(const net::Context& ctx, batchFile f, const std::function<void()>& beforeWait = {});

  enum class Got { kFiles, kClosed, kCanceled };
  // Moves the queued files, oldest first, into out (kFiles); kClosed once
  // the queue is closed and empty.
  Got TakeAll(const net::Context& ctx, std::vector<batchFile>& out);

  void Close();

 private:
  bool hasRoomFor(int64_t size) const;
  bool readyForTaker() const;

  std::vector<batchFile> items_;
  int64_t bytes_ = 0;
  int blockedPutters_ = 0;
  bool closed_ = false;
};

}  // namespace velmora::commands::memory
