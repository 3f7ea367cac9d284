// The batcher of the batch pipeline: packs the queued files into requests
// of at most createBatchMaxFileCount files and createBatchMaxBytes bytes.
#pragma once

#include <functional>

#include "commands/memory/batch_file_queue.h"
#include "commands/memory/batch_shared.h"
#include "net/context.h"

namespace velmora::commands::memory {

// beforePut, when given, runs before each batch is handed to the workers.
void batchFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files,
                Chan<uploadBatch>& batches, const std::function<void()>& beforePut = {});

}  // namespace velmora::commands::memory
