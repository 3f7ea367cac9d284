/*
 * Holds the table that tells the command tree which families exist, where each one hangs and how
 * to build it, and defines two of the commands itself, the `system` group and the top-level
 * `version`. The tree reads the table through Families(), registers the name, help and aliases of
 * each row, and calls the row's builder only when something looks inside that family. Builders
 * receive the tree's input: a few pass on the argument list or the build stamps, the others ignore
 * it.
 */
#include "app/families.h"

#include <memory>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/families.h"
#include "env/env.h"
#include "host/probes.h"
#include "state/files.h"

namespace velmora::app {
namespace {

using cli::Command;
using commands::CommandPtr;

// Builds only the shell of the group: it has no run handler and adds no subcommands. The tree's
// assembly adds the kSystem rows after this returns, and it recognises the group by the name
// "system" in its row.
CommandPtr newSystemCommand() {
  return std::make_unique<Command>(Command::Spec{
      .use = "system",
      .short_help = commands::kSystemShortHelp,
      .long_help = "Install and manage Velmora, set up models and a first space with quickstart,\n"
                   "and inspect server status.",
      .example = "  # Set up and test models and a first space\n"
                 "  velmora system quickstart\n"
                 "\n"
                 "  # Check server version\n"
                 "  velmora system version",
      // Puts the user's own docker on the search path when only it has one.
      .persistent_pre_run = [](Command& cmd, const cli::Args&) -> Status {
        // The lookup comes from the environment attached to the tree, not straight from the
        // process. Nothing is taken from the call, so this hook reports success in any case and
        // does not itself stop a subcommand.
        host::EnsureUserDockerOnPath(env::Of(cmd).lookupEnv);
        return {};
      },
  });
}

// The handler captures the two pointers, not the strings, and reads them when the command runs, so
// the strings must outlive the command. The tree passes pointers to the static build stamps, which
// do.
CommandPtr newVersionCommand(const std::string* git_version, const std::string* git_commit) {
  return std::make_unique<Command>(Command::Spec{
      .use = "version",
      .short_help = commands::kVersionShortHelp,
      .long_help = "Display the version and build information for the Velmora CLI tool.",
      .run = [git_version, git_commit](Command& cmd, const cli::Args&) -> Status {
        // Printed before the home directory is looked at, so the line appears whatever the check
        // finds. With version "1.4.0" and commit "abc123" it reads "Velmora CLI 1.4.0 (commit:
        // abc123)".
        cmd.Out() << fmt::format("Velmora CLI {} (commit: {})\n", *git_version, *git_commit);
        // A home refused under sudo does not keep the version from printing,
        // but it is said.
        if (auto home = state::ResolveVelmoraHomeDir(env::Of(cmd).lookupEnv); home) {
          // Two different failures meet here: a home that cannot be resolved is passed over
          // without a word, while one that resolves but fails the check is warned about.
          if (auto st = state::CheckHomeDir(*home); !st) {
            // Goes to the error stream, so a script that captures standard output gets the version
            // line alone. The message is escaped to keep control characters in it from acting on
            // the terminal.
            cmd.Err() << "Warning: " << base::EscapeControls(st.error().message()) << "\n";
          }
        }
        // Success even after the warning, so the home check does not change the exit status.
        return {};
      },
  });
}

using In = const TreeInput&;
namespace c = commands;

constexpr Parent kRoot = Parent::kRoot;
constexpr Parent kSystem = Parent::kSystem;

// Row order is the order in which commands are added. A name may appear once under each parent:
// "version" and "upgrade" exist both at the root and under `system`, with separate builders. Name,
// help and aliases are shown before the command is built, so they must agree with what the builder
// returns; sharing the help constants keeps the texts equal. The builders are plain function
// pointers, so their lambdas cannot capture and get what they need from the input. The table holds
// views, so the help and alias constants must have static lifetime.
constexpr Family kFamilies[] = {
    {kRoot, "system", c::kSystemShortHelp, {}, [](In) { return newSystemCommand(); }},
    {kSystem, "install", c::kSystemInstallShortHelp, {}, [](In) { return c::NewCmdInstall(); }},
    {kSystem, "start", c::kSystemStartShortHelp, {}, [](In) { return c::NewSystemStartCommand(); }},
    {kSystem, "stop", c::kSystemStopShortHelp, {}, [](In) { return c::NewSystemStopCommand(); }},
    {kSystem,
     "uninstall",
     c::kSystemUninstallShortHelp,
     {},
     [](In) { return c::NewSystemUninstallCommand(); }},
    {kSystem,
     "upgrade",
     c::kSystemUpgradeShortHelp,
     {},
     [](In in) { return c::NewSystemUpgradeCommand(in.git_version); }},
    {kSystem, "info", c::kSystemInfoShortHelp, {}, [](In) { return c::NewSystemInfoCommand(); }},
    {kRoot,
     "profile",
     c::kProfileShortHelp,
     {},
     [](In) { return c::profile::NewProfileCommand(); }},
    {kRoot,
     "version",
     c::kVersionShortHelp,
     {},
     [](In in) { return newVersionCommand(in.git_version, in.git_commit); }},
    {kRoot, "memory", c::kMemoryShortHelp, {}, [](In in) { return c::NewMemoryCommand(in.args); }},
    {kRoot,
     "access-policy",
     c::kAccessPolicyShortHelp,
     {},
     [](In) { return c::NewAccessPolicyCommand(); }},
    {kRoot,
     "apikey",
     c::kApiKeyShortHelp,
     {},
     [](In) { return std::move(c::newApiKeyCommands().root); }},
    {kRoot, "embedder", c::kEmbedderShortHelp, {}, [](In) { return c::NewEmbedderCommand(); }},
    {kRoot, "space", c::kSpaceShortHelp, {}, [](In in) { return c::NewSpaceCommand(in.args); }},
    {kRoot, "llm", c::kLLMShortHelp, {}, [](In) { return c::NewLLMCommand(); }},
    {kRoot, "reranker", c::kRerankerShortHelp, {}, [](In) { return c::NewRerankerCommand(); }},
    {kRoot,
     "decision-model",
     c::kDecisionModelShortHelp,
     {},
     [](In) { return c::NewDecisionModelCommand(); }},
    {kRoot, "ping", c::kPingShortHelp, {}, [](In) { return c::NewPingCommand(); }},
    {kRoot,
     "service-identity",
     c::kServiceIdentityShortHelp,
     {},
     [](In) { return c::newServiceIdentityCommand(); }},
    {kRoot, "user", c::kUserShortHelp, {}, [](In) { return c::newUserCommand(); }},
    {kRoot, "init", c::kInitShortHelp, {}, [](In) { return c::NewInitCommand(); }},
    {kRoot, "ocr", c::kOCRShortHelp, {}, [](In) { return c::ocr::NewOcrCommand(); }},
    {kRoot, "extension", c::kExtensionShortHelp, {}, [](In) { return c::NewExtensionCommand(); }},
    {kRoot, "doctor", c::kDoctorShortHelp, {}, [](In) { return c::NewDoctorCommand(); }},
    {kSystem, "drain", c::kSystemDrainShortHelp, {}, [](In) { return c::NewSystemDrainCommand(); }},
    {kSystem,
     "health",
     c::kSystemHealthShortHelp,
     {},
     [](In) { return c::NewSystemHealthCommand(); }},
    {kSystem,
     "instance",
     c::kSystemInstanceShortHelp,
     {},
     [](In) { return c::newSystemInstanceCommand(); }},
    {kSystem,
     "transfer-ownership",
     c::kSystemTransferOwnershipShortHelp,
     {},
     [](In) { return c::newSystemTransferOwnershipCommand(); }},
    {kSystem,
     "migrate",
     c::kSystemMigrateShortHelp,
     {},
     [](In) { return c::NewSystemMigrateCommand(); }},
    {kSystem,
     "purge-jobs",
     c::kSystemPurgeJobsShortHelp,
     {},
     [](In) { return c::NewSystemPurgeJobsCommand(); }},
    {kSystem, "retrieve-log-policy", c::kSystemRetrieveLogPolicyShortHelp,
     c::kSystemRetrieveLogPolicyAliases, [](In) { return c::NewRetrieveLogPolicyCommand(); }},
    {kSystem,
     "version",
     c::kSystemVersionShortHelp,
     {},
     [](In in) { return c::NewSystemVersionCommand(in.git_version, in.git_commit); }},
    {kSystem,
     "quickstart",
     c::kSystemQuickstartShortHelp,
     {},
     [](In) { return c::newSystemQuickstartCommand(); }},
    {kRoot,
     "upgrade",
     c::kUpgradeShortHelp,
     {},
     [](In in) { return c::NewUpgradeCommand(in.git_version); }},
};

}  // namespace

// The span covers a table with static lifetime, so the tree may keep references to single rows in
// its deferred builders. It is walked once for the root rows and again for the kSystem rows when
// the `system` group is built.
std::span<const Family> Families() { return kFamilies; }

}  // namespace velmora::app
