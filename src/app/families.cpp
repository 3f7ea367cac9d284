#include "app/families.h"

#include <memory>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "env/env.h"
#include "host/probes.h"
#include "state/files.h"

namespace velmora::app {
namespace {

using cli::Command;
using commands::CommandPtr;

CommandPtr newSystemCommand() {
  return std::make_unique<Command>(Command::Spec{
      .use = "system",
      .short_help = "Install, quickstart, and administer Velmora",
      .long_help = "Install and manage Velmora, set up models and a first space with quickstart,\n"
                   "and inspect server status.",
      .example = "  # Set up and test models and a first space\n"
                 "  velmora system quickstart\n"
                 "\n"
                 "  # Check server version\n"
                 "  velmora system version",
      // Puts the user's own docker on the search path when only it has one.
      .persistent_pre_run = [](Command& cmd, const cli::Args&) -> Status {
        host::EnsureUserDockerOnPath(env::Of(cmd).lookupEnv);
        return {};
      },
  });
}

CommandPtr newVersionCommand(const std::string* git_version, const std::string* git_commit) {
  return std::make_unique<Command>(Command::Spec{
      .use = "version",
      .short_help = "Print the version number of Velmora CLI",
      .long_help = "Display the version and build information for the Velmora CLI tool.",
      .run = [git_version, git_commit](Command& cmd, const cli::Args&) -> Status {
        cmd.Out() << fmt::format("Velmora CLI {} (commit: {})\n", *git_version, *git_commit);
        // A home refused under sudo does not keep the version from printing,
        // but it is said.
        if (auto home = state::ResolveVelmoraHomeDir(env::Of(cmd).lookupEnv); home) {
          if (auto st = state::CheckHomeDir(*home); !st) {
            cmd.Err() << "Warning: " << base::EscapeControls(st.error().message()) << "\n";
          }
        }
        return {};
      },
  });
}

using In = const TreeInput&;
namespace c = commands;

constexpr Parent kRoot = Parent::kRoot;
constexpr Parent kSystem = Parent::kSystem;

constexpr std::string_view kRetrieveLogPolicyAliases[] = {"retrieve-memory-log-policy",
                                                          "retrieve-log-policies"};

constexpr Family kFamilies[] = {
    {kRoot,
     "system",
     "Install, quickstart, and administer Velmora",
     {},
     [](In) { return newSystemCommand(); }},
    {kSystem, "install", "Install the velmora server", {}, [](In) { return c::NewCmdInstall(); }},
    {kSystem,
     "start",
     "Start a Velmora server instance",
     {},
     [](In) { return c::NewSystemStartCommand(); }},
    {kSystem,
     "stop",
     "Stop a Velmora server instance",
     {},
     [](In) { return c::NewSystemStopCommand(); }},
    {kSystem,
     "uninstall",
     "Uninstall a Velmora server instance",
     {},
     [](In) { return c::NewSystemUninstallCommand(); }},
    {kSystem,
     "upgrade",
     "Upgrade a Velmora server instance to the latest version",
     {},
     [](In in) { return c::NewSystemUpgradeCommand(in.git_version); }},
    {kSystem,
     "info",
     "Show local install details for the current profile",
     {},
     [](In) { return c::NewSystemInfoCommand(); }},
    {kRoot,
     "profile",
     "Manage Velmora CLI profiles",
     {},
     [](In) { return c::profile::NewProfileCommand(); }},
    {kRoot,
     "version",
     "Print the version number of Velmora CLI",
     {},
     [](In in) { return newVersionCommand(in.git_version, in.git_commit); }},
    {kRoot,
     "memory",
     "Manage Velmora memories",
     {},
     [](In in) { return c::NewMemoryCommand(in.args); }},
    {kRoot,
     "access-policy",
     "Manage authorization grants and role assignments",
     {},
     [](In) { return c::NewAccessPolicyCommand(); }},
    {kRoot,
     "apikey",
     "Manage Velmora API keys",
     {},
     [](In) { return std::move(c::newApiKeyCommands().root); }},
    {kRoot, "embedder", "Manage Velmora embedders", {}, [](In) { return c::NewEmbedderCommand(); }},
    {kRoot,
     "space",
     "Manage Velmora spaces",
     {},
     [](In in) { return c::NewSpaceCommand(in.args); }},
    {kRoot, "llm", "Manage Velmora LLMs", {}, [](In) { return c::NewLLMCommand(); }},
    {kRoot, "reranker", "Manage Velmora rerankers", {}, [](In) { return c::NewRerankerCommand(); }},
    {kRoot,
     "decision-model",
     "Manage decision models and request decisions",
     {},
     [](In) { return c::NewDecisionModelCommand(); }},
    {kRoot,
     "ping",
     "Check connectivity to models and providers",
     {},
     [](In) { return c::NewPingCommand(); }},
    {kRoot,
     "service-identity",
     "Manage workload service identities",
     {},
     [](In) { return c::newServiceIdentityCommand(); }},
    {kRoot, "user", "Manage human users", {}, [](In) { return c::newUserCommand(); }},
    {kRoot, "init", "Initialize the Velmora system", {}, [](In) { return c::NewInitCommand(); }},
    {kRoot,
     "ocr",
     "Run OCR on a document or image",
     {},
     [](In) { return c::ocr::NewOcrCommand(); }},
    {kRoot,
     "extension",
     "Manage Velmora extensions",
     {},
     [](In) { return c::NewExtensionCommand(); }},
    {kRoot,
     "doctor",
     "Suggest endpoint_url/api_path for provider endpoints",
     {},
     [](In) { return c::NewDoctorCommand(); }},
    {kSystem,
     "drain",
     "Initiate a server drain",
     {},
     [](In) { return c::NewSystemDrainCommand(); }},
    {kSystem,
     "health",
     "Check Velmora gRPC health probes",
     {},
     [](In) { return c::NewSystemHealthCommand(); }},
    {kSystem,
     "instance",
     "Read the Velmora instance identity and owner",
     {},
     [](In) { return c::newSystemInstanceCommand(); }},
    {kSystem,
     "transfer-ownership",
     "Transfer ownership of the Velmora instance",
     {},
     [](In) { return c::newSystemTransferOwnershipCommand(); }},
    {kSystem,
     "migrate",
     "Run database schema migration",
     {},
     [](In) { return c::NewSystemMigrateCommand(); }},
    {kSystem,
     "purge-jobs",
     "Purge completed background jobs",
     {},
     [](In) { return c::NewSystemPurgeJobsCommand(); }},
    {kSystem, "retrieve-log-policy", "Manage RetrieveMemory auto-logging policies",
     kRetrieveLogPolicyAliases, [](In) { return c::NewRetrieveLogPolicyCommand(); }},
    {kSystem,
     "version",
     "Get server version information",
     {},
     [](In in) { return c::NewSystemVersionCommand(in.git_version, in.git_commit); }},
    {kSystem,
     "quickstart",
     "Set up and test recommended models and a first space",
     {},
     [](In) { return c::newSystemQuickstartCommand(); }},
    {kRoot,
     "upgrade",
     "Upgrade Velmora CLI to the latest version",
     {},
     [](In in) { return c::NewUpgradeCommand(in.git_version); }},
};

}  // namespace

std::span<const Family> Families() { return kFamilies; }

}  // namespace velmora::app
