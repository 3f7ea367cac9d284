#include "commands/families.h"

namespace velmora::commands {

apiKeyCommandSet newApiKeyCommands() {
  apiKeyCommandSet set;
  set.root = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "apikey",
      .short_help = "Manage Velmora API keys",
  });
  return set;
}

}  // namespace velmora::commands
