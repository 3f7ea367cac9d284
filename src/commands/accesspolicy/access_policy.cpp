#include "commands/families.h"

namespace velmora::commands {

CommandPtr newAccessPolicyCommandWithFactory() {
  return std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "access-policy",
      .short_help = "Manage authorization grants and role assignments",
  });
}

}  // namespace velmora::commands
