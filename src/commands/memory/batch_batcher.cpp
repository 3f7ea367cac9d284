/*
 * Packs queued files into batches, in queue order, and passes them to a channel. It takes whatever
 * the queue hands over, adds files to one open batch, and sends that batch when the next file
 * would exceed the byte limit or the file count is reached. Cancellation ends the loop early, and
 * the channel is closed either way.
 */
#include "commands/memory/batch_batcher.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/memory_service.h"
#include "base/chan.h"
#include "commands/memory/batch_file_queue.h"
#include "net/context.h"

namespace velmora::commands::memory {

void batchFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files,
                Chan<uploadBatch>& batches, const std::function<void()>& beforePut) {
  uploadBatch open;
  bool stopped = false;
  // The fresh batch resets totalBytes too, which a move alone would leave at its old value.
  auto handOver = [&] {
    if (beforePut) beforePut();
    if (!batches.Put(ctx, std::move(open))) return false;
    open = uploadBatch{};
    return true;
  };
  std::vector<batchFile> taken;
  while (!stopped) {
    taken.clear();
    auto got = files.TakeAll(ctx, taken);
    if (got != fileQueue::Got::kFiles) {
      stopped = got == fileQueue::Got::kCanceled;
      break;
    }
    for (auto& f : taken) {
      int64_t len = static_cast<int64_t>(f.content.size());
      if (len > createBatchMaxBytes) {
        emitEvent(ctx, cfg.eventCh.get(),
                  fileScanSkippedMsg{
                      f.path, fmt::format("file larger than {} bytes", createBatchMaxBytes)});
        continue;
      }
      if (!open.files.empty() && open.totalBytes + len > createBatchMaxBytes && !handOver()) {
        stopped = true;
        break;
      }
      open.totalBytes += len;
      open.files.push_back(std::move(f));
      // A full batch goes out at once; the next file could not join it.
      if (static_cast<int>(open.files.size()) >= createBatchMaxFileCount && !handOver()) {
        stopped = true;
        break;
      }
    }
  }
  // A partly filled batch still goes out when the queue closes normally, but is dropped after a
  // cancellation.
  if (!stopped && !open.files.empty()) (void)handOver();
  batches.Close();
}

}  // namespace velmora::commands::memory
