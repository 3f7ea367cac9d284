// The upload of one batch: one BatchCreateMemory call, its per-file results
// logged, reported to the screen and handed to the status poller.
#pragma once

#include "base/error.h"
#include "commands/memory/batch_shared.h"
#include "net/context.h"

namespace velmora::commands::memory {

Status processBatch(const net::Context& ctx, const batchPipelineConfig& cfg, uploadBatch batch);

}  // namespace velmora::commands::memory
