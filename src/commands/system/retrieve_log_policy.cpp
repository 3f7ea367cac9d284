// `velmora system retrieve-log-policy`: the immutable policies that make the
// server log matching RetrieveMemory calls while they are active.
#include <iterator>
#include <memory>

#include "cli/command.h"
#include "commands/families.h"
#include "commands/system/retrieve_log_policy_common.h"

namespace velmora::commands {

CommandPtr NewRetrieveLogPolicyCommand() {
  using namespace system::retrieve_log_policy;
  auto group = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "retrieve-log-policy",
      .short_help = commands::kSystemRetrieveLogPolicyShortHelp,
      .long_help = "Create, inspect, list, and delete immutable RetrieveMemory auto-logging "
                   "policies.",
      .aliases = {std::begin(commands::kSystemRetrieveLogPolicyAliases),
                  std::end(commands::kSystemRetrieveLogPolicyAliases)},
  });

  group->AddCommand(newCreateCommand());
  group->AddCommand(newGetCommand());
  group->AddCommand(newListCommand());
  group->AddCommand(newDeleteCommand());
  return group;
}

}  // namespace velmora::commands
