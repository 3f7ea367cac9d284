/*
 * Runs the start-up argument check by passing the list to the shared --chunking test.
 */
#include "commands/families.h"

#include "commands/shared/chunking_flags.h"

namespace velmora::commands {

Status CheckTreeArgs(const std::vector<std::string>& args) {
  return shared::CheckChunkingStrategyArgs(args);
}

}  // namespace velmora::commands
