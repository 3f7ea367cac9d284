// What the lifecycle commands of a local installation share, and what
// `system upgrade` asks of the CLI's own release check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/environ.h"
#include "base/error.h"
#include "install/step.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::install {
struct LogSink;
}  // namespace velmora::install

namespace velmora::state {
struct Profile;
}  // namespace velmora::state

namespace velmora::commands {

struct CLIVersionCheck {
  bool UpdateAvailable = false;
  std::string Current;  // both as shown to users
  std::string Latest;
};

// The release check `system upgrade` runs unless --skip-cli-check (when the
// command's environment puts none in place): the self-upgrade's check of the
// tag "latest" against the running version, ended at once by ctx's
// cancellation.
Result<CLIVersionCheck> CheckLatestCLIVersion(const std::string& gitVersion,
                                              const base::EnvLookup& env, const net::Context& ctx);

// The environment's seam for that check, given the running version; without
// one, CheckLatestCLIVersion.
struct CLIVersionCheckSeam {
  std::function<Result<CLIVersionCheck>(const std::string& gitVersion)> check;
};

}  // namespace velmora::commands

namespace velmora::commands::system {

// The profile a lifecycle command acts on: the flag's, else the one the root
// resolved (VELMORA_PROFILE, else the file's current profile), the same one
// every API command talks to.
Result<std::string> ChooseProfile(cli::Command& cmd, const std::string& flag);

// The profile the root resolved, else the file's current profile, read whole.
Result<state::Profile> ChosenProfile(cli::Command& cmd);

// The installer's log sink on the command's streams, coloured where they may be.
install::LogSink SinkOf(cli::Command& cmd);

// Plans the steps for o and runs them, both under the profile's install lock;
// what names the plan in its error.
using PlanFunc = Result<install::Steps> (*)(const install::ManageOptions&);
Status PlanAndRunLocked(cli::Command& cmd, const install::ManageOptions& o, PlanFunc plan,
                        const char* what);

// A lifecycle command without arguments and with the given texts.
std::unique_ptr<cli::Command> NewLifecycleCommand(std::string use, std::string short_help,
                                                  std::string long_help, std::string example);

}  // namespace velmora::commands::system
