// `velmora system start` and `velmora system stop`.
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/system/lifecycle.h"
#include "env/env.h"
#include "host/probes.h"
#include "install/manager.h"
#include "install/step.h"

namespace velmora::commands::system {
namespace {

using install::ManageOptions;

// Builds either command from one body. The start flag selects the name, the help texts, the
// description of --profile-name and, when the command runs, the planner, so the two commands can't
// drift apart in how they choose a profile or take the lock.
CommandPtr newStartOrStop(bool start) {
  auto cmd = start ? NewLifecycleCommand("start", kSystemStartShortHelp,
                                         "Start a previously installed Velmora server instance by "
                                         "bringing up its Docker Compose services.\nBy default the "
                                         "current profile's installation is started.",
                                         "  velmora system start\n  velmora system start "
                                         "--profile-name alpha")
                   : NewLifecycleCommand(
                         "stop", kSystemStopShortHelp,
                         "Stop a running Velmora server instance by shutting down its Docker "
                         "Compose services.\nData volumes are kept, so the server can be started "
                         "again. By default the current profile's\ninstallation is stopped.",
                         "  velmora system stop\n  velmora system stop --profile-name alpha");
  // The string is kept by the command because the flag fills it and the callback reads it after
  // this function has returned.
  auto& name = cmd->Keep<std::string>();
  cmd->Flags().StringVar(&name, "profile-name", "", "",
                         start ? "Profile to start (defaults to current profile)"
                               : "Profile to stop (defaults to current profile)");
  // name is captured by reference, so the callback sees the parsed flag value. start is a
  // parameter of this function and has to be copied.
  cmd->MutableSpec().run = [&name, start](cli::Command& c, const cli::Args&) -> Status {
    // This comes before the first step that can fail: an unusable profile or a failed start is not
    // a mistake in the command line.
    c.SilenceUsage();
    auto profile = ChooseProfile(c, name);
    if (!profile) return std::unexpected(profile.error());
    // The host view and the context come from the environment of the command being run, so they
    // are read here and not when the command is built.
    ManageOptions o{.ProfileName = *profile,
                    .Host = host::HostViewFrom(env::Of(c).lookupEnv),
                    .Ctx = env::Of(c).ctx};
    // Start and stop share the options and the locked runner. Only the planning function and the
    // verb differ.
    return start ? PlanAndRunLocked(c, o, &install::Start, "start")
                 : PlanAndRunLocked(c, o, &install::Stop, "stop");
  };
  return cmd;
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr NewSystemStartCommand() { return system::newStartOrStop(true); }
CommandPtr NewSystemStopCommand() { return system::newStartOrStop(false); }

}  // namespace velmora::commands
