// The `memory` group, built when the tree first looks inside it (the chunking
// and retrieve flags depend on the argument list the tree is built for).
#include "commands/families.h"
#include "commands/memory/batch_shared.h"
#include "commands/memory/create_batch.h"
#include "commands/memory/list_cmd.h"
#include "commands/memory/memory_commands.h"
#include "commands/memory/retrieve_cmd.h"
#include "commands/shared/chunking_flags.h"

namespace velmora::commands {

CommandPtr NewMemoryCommand(const std::vector<std::string>& args) {
  using namespace memory;
  auto group = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "memory",
      .short_help = commands::kMemoryShortHelp,
      .long_help = "Create, get, list, and delete memories in the Velmora service.",
  });
  // The fresh set that create and create-batch share.
  std::shared_ptr<ChunkingFlagSet> chunking = NewChunkingFlagSet();
  group->AddCommand(newCreateMemoryCommand(chunking, args));
  group->AddCommand(newCreateBatchMemoryCommand(chunking, args));
  group->AddCommand(newGetMemoryCommand());
  group->AddCommand(NewListMemoriesCommand());
  group->AddCommand(newDeleteMemoryCommand());
  group->AddCommand(NewRetrieveMemoryCommand(args));
  return group;
}

}  // namespace velmora::commands
