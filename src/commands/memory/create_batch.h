// `memory create-batch`: every regular file below a directory becomes a
// memory of one space, uploaded by the batch pipeline under the progress
// screen.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::commands::shared {
class ChunkingFlagSet;
}  // namespace velmora::commands::shared

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::commands::memory {

struct failureEntry;

inline constexpr int defaultBatchParallelism = 4;

// True when the command's input and then its output are terminals.
bool batchCreateInteractiveTTYEnabled(cli::Command& cmd);

// The command with its flags: its own, then those of chunking (shared with
// create) for the strategy that args choose.
std::unique_ptr<cli::Command> newCreateBatchMemoryCommand(
    std::shared_ptr<shared::ChunkingFlagSet> chunking, const std::vector<std::string>& args);

// The grouped and the full failure lists (nothing for an empty list).
void printFailureSummaries(std::ostream& out, const std::vector<failureEntry>& failures);

}  // namespace velmora::commands::memory
