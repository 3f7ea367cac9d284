// Constructors of the command families that the root's set-up calls ahead of
// their registration. Each returns a finished command and cannot fail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace velmora::commands {

using CommandPtr = std::unique_ptr<cli::Command>;

// memory family: "get <memory-id>", and the `memory` group holding it
CommandPtr newGetMemoryCommand();
CommandPtr NewMemoryCommand();

// access control and API keys
// `access-policy` over the default access-policy client factory
CommandPtr newAccessPolicyCommand();
struct apiKeyCommandSet {
  CommandPtr root;
  cli::Command* create = nullptr;
  cli::Command* get = nullptr;
  cli::Command* list = nullptr;
  cli::Command* update = nullptr;
  cli::Command* del = nullptr;
};
apiKeyCommandSet newApiKeyCommands();

// spaces, models and providers
CommandPtr newEmbedderCommand();
CommandPtr newSpaceCommand();
CommandPtr newLLMCommand();
CommandPtr newRerankerCommand();
CommandPtr newDecisionModelCommand();
CommandPtr newPingCommandWithFactory();
CommandPtr newTransferSpaceOwnershipCommand();
CommandPtr newExtensionCommand();

// principals and server initialisation
CommandPtr newInitCommand();
CommandPtr newServiceIdentityCommand();
CommandPtr newUserCommand();

// server administration
CommandPtr newDoctorCommand();
CommandPtr newSystemInstanceCommand();
CommandPtr newSystemTransferOwnershipCommand();
CommandPtr newSystemDrainCommand();
CommandPtr newSystemHealthCommand();
CommandPtr newSystemMigrateCommand();
CommandPtr newSystemPurgeJobsCommand();
CommandPtr newRetrieveLogPolicyCommand();
// `system version`; reads the build stamps through the pointers when it runs.
CommandPtr NewSystemVersionCommand(const std::string* gitVersion, const std::string* gitCommit);

// local installation: `install`, and `start`, `stop`, `uninstall`, `upgrade`, `info`
CommandPtr NewCmdInstall();
// `system upgrade` reads the build stamp through the pointer when it runs.
std::vector<CommandPtr> NewLifecycleCommands(const std::string* gitVersion);

// quick start: `system quickstart` with its `retry` and `undo` subcommands
CommandPtr newSystemQuickstartCommand();

// self-upgrade; reads the build's version stamp through the pointer when it runs
CommandPtr NewUpgradeCommand(const std::string* gitVersion);

}  // namespace velmora::commands
