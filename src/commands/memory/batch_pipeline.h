// The batch upload pipeline of `memory create-batch`: a scanner walks the
// directory and reads each regular file, a batcher packs files into requests
// of at most createBatchMaxFileCount files and createBatchMaxBytes bytes, a
// pool of upload workers sends them with BatchCreateMemory, and a status
// poller follows the created memories with BatchGetMemory. Every stage
// reports through one event queue to the progress screen (batch_screen.h),
// which decides when the run ends.
//
// Every hand-over between stages waits only as long as the run is not
// cancelled, and the first fatal worker error (no API key) cancels the
// pipeline's stages, so no task stays blocked once the screen has quit.
#pragma once

#include "base/error.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::commands::memory {

struct batchPipelineConfig;

// Runs scanner, batcher and uploader; returns the first scanner or worker
// error that is not a cancellation. Closes the poller input queue at the end.
Status runBatchPipeline(const net::Context& ctx, const batchPipelineConfig& cfg);

}  // namespace velmora::commands::memory
