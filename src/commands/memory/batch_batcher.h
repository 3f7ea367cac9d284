// The batcher of the batch pipeline: packs the queued files into requests
// of at most createBatchMaxFileCount files and createBatchMaxBytes bytes.
#pragma once

#include <functional>

#include "commands/memory/batch_shared.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::commands::memory {

class fileQueue;

// beforePut, when given, runs before each batch is handed to the workers.
void batchFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files,
                Chan<uploadBatch>& batches, const std::function<void()>& beforePut = {});

}  // namespace velmora::commands::memory
