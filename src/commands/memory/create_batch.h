// `memory create-batch`: every regular file below a directory becomes a
// memory of one space, uploaded by the batch pipeline under the progress
// screen.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "commands/memory/batch_pipeline.h"
#include "commands/memory/batch_screen.h"
#include "commands/shared/chunking_flags.h"
#include "env/env.h"

namespace velmora::commands::memory {

inline constexpr int defaultBatchParallelism = 4;

// True when the command's input and then its output are terminals.
bool batchCreateInteractiveTTYEnabled(cli::Command& cmd);

// The command with its own flags; the chunking flags are added at assembly.
std::unique_ptr<cli::Command> newCreateBatchMemoryCommand(
    std::shared_ptr<shared::ChunkingFlagSet> chunking);

// The grouped and the full failure lists (nothing for an empty list).
void printFailureSummaries(std::ostream& out, const std::vector<failureEntry>& failures);

}  // namespace velmora::commands::memory
