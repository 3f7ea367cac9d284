#include "commands/families.h"

namespace velmora::commands {

CommandPtr newServiceIdentityCommand() {
  return std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "service-identity",
      .short_help = "Manage workload service identities",
  });
}

}  // namespace velmora::commands
