#include "commands/families.h"

namespace velmora::commands {

CommandPtr newGetMemoryCommand() {
  return std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "get <memory-id>",
      .short_help = "Get memory content",
  });
}

}  // namespace velmora::commands
