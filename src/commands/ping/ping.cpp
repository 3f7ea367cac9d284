#include "commands/families.h"

namespace velmora::commands {

CommandPtr newPingCommandWithFactory() {
  return std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "ping",
      .short_help = "Check connectivity to models and providers",
  });
}

}  // namespace velmora::commands
