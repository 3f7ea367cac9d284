// The scanner of the batch pipeline: walks --dir and hands each regular
// file, read whole, to the file queue.
#pragma once

#include "base/error.h"
#include "commands/memory/batch_file_queue.h"
#include "commands/memory/batch_shared.h"
#include "net/context.h"

namespace velmora::commands::memory {

Status scanFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files);

}  // namespace velmora::commands::memory
