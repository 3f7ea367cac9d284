#include "app/families.h"

#include <fmt/format.h>

#include "base/text.h"
#include "env/env.h"
#include "host/probes.h"
#include "state/files.h"

namespace velmora::app {
namespace {

using cli::Command;
using commands::CommandPtr;

std::vector<CommandPtr> one(CommandPtr cmd) {
  std::vector<CommandPtr> out;
  out.push_back(std::move(cmd));
  return out;
}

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
        host::EnsureUserDockerOnPath(cmd.Env().lookupEnv);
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
        if (auto home = state::ResolveVelmoraHomeDir(cmd.Env().lookupEnv); home) {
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

const Family kFamilies[] = {
    {kRoot, [](In) { return one(newSystemCommand()); }},
    {kSystem, [](In) { return one(c::NewCmdInstall()); }},
    {kSystem, [](In in) { return c::NewLifecycleCommands(in.git_version); }},
    {kRoot, [](In) { return one(c::profile::NewProfileCommand()); }},
    {kRoot, [](In in) { return one(newVersionCommand(in.git_version, in.git_commit)); }},
    {kRoot, [](In in) { return one(c::NewMemoryCommand(in.args)); }},
    {kRoot, [](In) { return one(c::NewAccessPolicyCommand()); }},
    {kRoot, [](In) { return one(std::move(c::newApiKeyCommands().root)); }},
    {kRoot, [](In) { return one(c::NewEmbedderCommand()); }},
    {kRoot, [](In in) { return one(c::NewSpaceCommand(in.args)); }},
    {kRoot, [](In) { return one(c::NewLLMCommand()); }},
    {kRoot, [](In) { return one(c::NewRerankerCommand()); }},
    {kRoot, [](In) { return one(c::NewDecisionModelCommand()); }},
    {kRoot, [](In) { return one(c::NewPingCommand()); }},
    {kRoot, [](In) { return one(c::newServiceIdentityCommand()); }},
    {kRoot, [](In) { return one(c::newUserCommand()); }},
    {kRoot, [](In) { return one(c::NewInitCommand()); }},
    {kRoot, [](In) { return one(c::ocr::NewOcrCommand()); }},
    {kRoot, [](In) { return one(c::NewExtensionCommand()); }},
    {kRoot, [](In) { return one(c::NewDoctorCommand()); }},
    {kSystem, [](In) { return one(c::NewSystemDrainCommand()); }},
    {kSystem, [](In) { return one(c::NewSystemHealthCommand()); }},
    {kSystem, [](In) { return one(c::newSystemInstanceCommand()); }},
    {kSystem, [](In) { return one(c::newSystemTransferOwnershipCommand()); }},
    {kSystem, [](In) { return one(c::NewSystemMigrateCommand()); }},
    {kSystem, [](In) { return one(c::NewSystemPurgeJobsCommand()); }},
    {kSystem, [](In) { return one(c::NewRetrieveLogPolicyCommand()); }},
    {kSystem, [](In in) { return one(c::NewSystemVersionCommand(in.git_version, in.git_commit)); }},
    {kSystem, [](In) { return one(c::newSystemQuickstartCommand()); }},
    {kRoot, [](In in) { return one(c::NewUpgradeCommand(in.git_version)); }},
};

}  // namespace

std::span<const Family> Families() { return kFamilies; }

}  // namespace velmora::app
