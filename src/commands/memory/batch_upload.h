// The upload of one batch: one BatchCreateMemory call, its per-file results
// logged, reported to the screen and handed to the status poller.
#pragma once

#include "base/error.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::commands::memory {

struct batchPipelineConfig;
struct uploadBatch;

Status processBatch(const net::Context& ctx, const batchPipelineConfig& cfg, uploadBatch batch);

}  // namespace velmora::commands::memory
