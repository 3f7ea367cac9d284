// The scanner of the batch pipeline: walks --dir and hands each regular
// file, read whole, to the file queue.
#pragma once

#include "base/error.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::commands::memory {

class fileQueue;
struct batchPipelineConfig;

Status scanFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files);

}  // namespace velmora::commands::memory
