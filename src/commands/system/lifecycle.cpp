// What the lifecycle commands of a local installation (system start, stop,
// uninstall, upgrade and info) share: the profile they act on, the log sink
// of the installer's steps, and planning and running steps under the install
// lock.
#include "commands/system/lifecycle.h"

#include <memory>
#include <string>
#include <utility>

#include "cli/command.h"
#include "env/env.h"
#include "install/installer.h"
#include "install/lock.h"
#include "install/loggers/loggers.h"
#include "install/manager.h"
#include "install/step.h"
#include "state/profile.h"

namespace velmora::commands::system {
namespace {

Result<state::Profile> currentProfile(const base::EnvLookup& lookupEnv) {
  auto cfg = state::GetConfig({.lookupEnv = lookupEnv});
  if (!cfg) return WrapErr("failed to load config", cfg.error());
  auto p = state::GetCurrentProfile(**cfg);
  if (!p) {
    if (p.error().Is(state::ErrNoCurrentProfile)) {
      return std::unexpected(state::AsNoCurrentProfileHint(p.error()));
    }
    return WrapErr("failed to get current profile", p.error());
  }
  return p;
}

Result<std::string> currentProfileName(const base::EnvLookup& lookupEnv) {
  auto p = currentProfile(lookupEnv);
  if (!p) return std::unexpected(p.error());
  return p->Name;
}

}  // namespace

Result<std::string> ChooseProfile(cli::Command& cmd, const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const std::string& resolved = env::Of(cmd).settings.profileName; !resolved.empty()) {
    return resolved;
  }
  return currentProfileName(env::Of(cmd).lookupEnv);
}

Result<state::Profile> ChosenProfile(cli::Command& cmd) {
  const std::string& resolved = env::Of(cmd).settings.profileName;
  if (resolved.empty()) return currentProfile(env::Of(cmd).lookupEnv);
  auto cfg = state::GetConfig({.lookupEnv = env::Of(cmd).lookupEnv});
  if (!cfg) return WrapErr("failed to load config", cfg.error());
  auto p = state::FindProfile(**cfg, resolved);
  if (!p) return WrapErr("failed to get current profile", p.error());
  return p;
}

install::LogSink SinkOf(cli::Command& cmd) {
  install::LogSink sink{&cmd.Out(), &cmd.Err()};
  sink.color = install::supportsColor(env::Of(cmd).lookupEnv);
  return sink;
}

Status PlanAndRunLocked(cli::Command& cmd, const install::ManageOptions& o, PlanFunc plan,
                        const char* what) {
  return install::WithInstallLock(o.ProfileName, o.Host.env, [&]() -> Status {
    auto steps = plan(o);
    if (!steps) return WrapErr(std::string("failed to plan ") + what, steps.error());
    return install::ExecuteSteps(*steps, o, SinkOf(cmd));
  });
}

std::unique_ptr<cli::Command> NewLifecycleCommand(std::string use, std::string short_help,
                                                  std::string long_help, std::string example) {
  return std::make_unique<cli::Command>(cli::Command::Spec{
      .use = std::move(use),
      .short_help = std::move(short_help),
      .long_help = std::move(long_help),
      .example = std::move(example),
      .args = cli::NoArgs(),
      .calls = {.waits = true},
  });
}

}  // namespace velmora::commands::system
