// The constructors of the command families and the start-up check of the
// argument list the tree is built for. The root's table of families (src/app)
// calls a family's constructor when the tree first looks inside that family;
// a few constructors build pieces the families add themselves (the memory
// get, the space transfer). Each returns a finished command and cannot fail;
// none reads the process's own state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"

namespace velmora::commands {

using CommandPtr = std::unique_ptr<cli::Command>;

// The short help of each family, the same in the root's table (which lists a
// family before it is built) and in the family's own command.
inline constexpr char kSystemShortHelp[] = "Install, quickstart, and administer Velmora";
inline constexpr char kSystemInstallShortHelp[] = "Install the velmora server";
inline constexpr char kSystemStartShortHelp[] = "Start a Velmora server instance";
inline constexpr char kSystemStopShortHelp[] = "Stop a Velmora server instance";
inline constexpr char kSystemUninstallShortHelp[] = "Uninstall a Velmora server instance";
inline constexpr char kSystemUpgradeShortHelp[] =
    "Upgrade a Velmora server instance to the latest version";
inline constexpr char kSystemInfoShortHelp[] = "Show local install details for the current profile";
inline constexpr char kProfileShortHelp[] = "Manage Velmora CLI profiles";
inline constexpr char kVersionShortHelp[] = "Print the version number of Velmora CLI";
inline constexpr char kMemoryShortHelp[] = "Manage Velmora memories";
inline constexpr char kAccessPolicyShortHelp[] = "Manage authorization grants and role assignments";
inline constexpr char kApiKeyShortHelp[] = "Manage Velmora API keys";
inline constexpr char kEmbedderShortHelp[] = "Manage Velmora embedders";
inline constexpr char kSpaceShortHelp[] = "Manage Velmora spaces";
inline constexpr char kLLMShortHelp[] = "Manage Velmora LLMs";
inline constexpr char kRerankerShortHelp[] = "Manage Velmora rerankers";
inline constexpr char kDecisionModelShortHelp[] = "Manage decision models and request decisions";
inline constexpr char kPingShortHelp[] = "Check connectivity to models and providers";
inline constexpr char kServiceIdentityShortHelp[] = "Manage workload service identities";
inline constexpr char kUserShortHelp[] = "Manage human users";
inline constexpr char kInitShortHelp[] = "Initialize the Velmora system";
inline constexpr char kOCRShortHelp[] = "Run OCR on a document or image";
inline constexpr char kExtensionShortHelp[] = "Manage Velmora extensions";
inline constexpr char kDoctorShortHelp[] = "Suggest endpoint_url/api_path for provider endpoints";
inline constexpr char kSystemDrainShortHelp[] = "Initiate a server drain";
inline constexpr char kSystemHealthShortHelp[] = "Check Velmora gRPC health probes";
inline constexpr char kSystemInstanceShortHelp[] = "Read the Velmora instance identity and owner";
inline constexpr char kSystemTransferOwnershipShortHelp[] =
    "Transfer ownership of the Velmora instance";
inline constexpr char kSystemMigrateShortHelp[] = "Run database schema migration";
inline constexpr char kSystemPurgeJobsShortHelp[] = "Purge completed background jobs";
inline constexpr char kSystemRetrieveLogPolicyShortHelp[] =
    "Manage RetrieveMemory auto-logging policies";
// The other names of `system retrieve-log-policy`, likewise in both places.
inline constexpr std::string_view kSystemRetrieveLogPolicyAliases[] = {"retrieve-memory-log-policy",
                                                                       "retrieve-log-policies"};
inline constexpr char kSystemVersionShortHelp[] = "Get server version information";
inline constexpr char kSystemQuickstartShortHelp[] =
    "Set up and test recommended models and a first space";
inline constexpr char kUpgradeShortHelp[] = "Upgrade Velmora CLI to the latest version";

// The start-up check of the raw argument list the tree is built for: an
// invalid --chunking value anywhere in it fails with the two-line message
// (without "Error: ") that ends the program before any command runs.
Status CheckTreeArgs(const std::vector<std::string>& args);

// Families whose flags depend on the raw argument list the tree is built from
// (the --chunking strategy, the retrieve --format) take that list.

// memory family: "get <memory-id>", and the `memory` group holding it
CommandPtr newGetMemoryCommand();
CommandPtr NewMemoryCommand(const std::vector<std::string>& args);
namespace ocr {
CommandPtr NewOcrCommand();
}  // namespace ocr

// named connection profiles
namespace profile {
CommandPtr NewProfileCommand();
}  // namespace profile

// access control and API keys
// `access-policy` over the default access-policy client factory
CommandPtr NewAccessPolicyCommand();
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
CommandPtr NewEmbedderCommand();
CommandPtr NewSpaceCommand(const std::vector<std::string>& args);
CommandPtr NewLLMCommand();
CommandPtr NewRerankerCommand();
CommandPtr NewDecisionModelCommand();
// the top-level `ping`, over every kind of target
CommandPtr NewPingCommand();
CommandPtr newTransferSpaceOwnershipCommand();
CommandPtr NewExtensionCommand();

// principals and server initialisation
CommandPtr NewInitCommand();
CommandPtr newServiceIdentityCommand();
CommandPtr newUserCommand();

// server administration
CommandPtr NewDoctorCommand();
CommandPtr newSystemInstanceCommand();
CommandPtr newSystemTransferOwnershipCommand();
CommandPtr NewSystemDrainCommand();
CommandPtr NewSystemHealthCommand();
CommandPtr NewSystemMigrateCommand();
CommandPtr NewSystemPurgeJobsCommand();
CommandPtr NewRetrieveLogPolicyCommand();
// `system version`; reads the build stamps through the pointers when it runs.
CommandPtr NewSystemVersionCommand(const std::string* git_version, const std::string* git_commit);

// local installation: `install`, and `start`, `stop`, `uninstall`, `upgrade`, `info`
CommandPtr NewCmdInstall();
CommandPtr NewSystemStartCommand();
CommandPtr NewSystemStopCommand();
CommandPtr NewSystemUninstallCommand();
// `system upgrade` reads the build stamp through the pointer when it runs.
CommandPtr NewSystemUpgradeCommand(const std::string* git_version);
CommandPtr NewSystemInfoCommand();

// quick start: `system quickstart` with its `retry` and `undo` subcommands
CommandPtr newSystemQuickstartCommand();

// self-upgrade; reads the build's version stamp through the pointer when it runs
CommandPtr NewUpgradeCommand(const std::string* git_version);

}  // namespace velmora::commands
