// The lifecycle commands of a local installation: system start, stop,
// uninstall, upgrade and info.
#include <algorithm>
#include <cctype>
#include <istream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/interrupt.h"
#include "base/session.h"
#include "base/terminal.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/system/lifecycle.h"
#include "env/env.h"
#include "host/probes.h"
#include "install/input_checks.h"
#include "install/installer.h"
#include "install/lock.h"
#include "install/loggers/loggers.h"
#include "install/manager.h"
#include "install/step.h"
#include "state/install_config.h"
#include "state/paths.h"
#include "state/profile.h"
#include "upgrade/release.h"
#include "upgrade/semver.h"
#include "upgrade/settings.h"

namespace velmora::commands {

Result<CLIVersionCheck> CheckLatestCLIVersion(const std::string& gitVersion,
                                              const base::EnvLookup& env, const net::Context& ctx) {
  auto settings = upgrade::LoadUpgradeSettings(env);
  if (!settings) return std::unexpected(settings.error());
  auto outcome = upgrade::checkUpgrade(
      "latest", upgrade::ReleaseCheckOptions{.release_service_url = settings->release_service_url,
                                             .git_version = gitVersion,
                                             .ctx = ctx,
                                             .lookup_env = env});
  if (!outcome) return std::unexpected(outcome.error());
  CLIVersionCheck c{.UpdateAvailable = outcome->UpdateAvailable};
  if (outcome->Current) c.Current = upgrade::formatVersionForDisplay(*outcome->Current);
  if (outcome->Latest) c.Latest = upgrade::formatVersionForDisplay(*outcome->Latest);
  return c;
}

namespace {

using install::ManageOptions;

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

// The profile a lifecycle command acts on: the flag's, else the one the root
// resolved (VELMORA_PROFILE, else the file's current profile), the same one
// every API command talks to.
Result<std::string> chooseProfile(cli::Command& cmd, const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const std::string& resolved = env::Of(cmd).settings.profileName; !resolved.empty()) {
    return resolved;
  }
  return currentProfileName(env::Of(cmd).lookupEnv);
}

Result<state::Profile> chosenProfile(cli::Command& cmd) {
  const std::string& resolved = env::Of(cmd).settings.profileName;
  if (resolved.empty()) return currentProfile(env::Of(cmd).lookupEnv);
  auto cfg = state::GetConfig(
      {.lookupEnv = env::Of(cmd).lookupEnv, .warned = &env::Of(cmd).warnedProfilePaths});
  if (!cfg) return WrapErr("failed to load config", cfg.error());
  auto p = state::FindProfile(**cfg, resolved);
  if (!p) return WrapErr("failed to get current profile", p.error());
  return p;
}

install::LogSink sinkOf(cli::Command& cmd) {
  install::LogSink sink{&cmd.Out(), &cmd.Err()};
  sink.color = install::supportsColor(env::Of(cmd).lookupEnv);
  return sink;
}

using PlanFunc = Result<install::Steps> (*)(const ManageOptions&);

Status planAndRunLocked(cli::Command& cmd, const ManageOptions& o, PlanFunc plan,
                        const char* what) {
  return install::WithInstallLock(o.ProfileName, o.Host.env, [&]() -> Status {
    auto steps = plan(o);
    if (!steps) return WrapErr(std::string("failed to plan ") + what, steps.error());
    return install::ExecuteSteps(*steps, o, sinkOf(cmd));
  });
}

CommandPtr newLifecycleCommand(std::string use, std::string short_help, std::string long_help,
                               std::string example) {
  return std::make_unique<cli::Command>(cli::Command::Spec{
      .use = std::move(use),
      .short_help = std::move(short_help),
      .long_help = std::move(long_help),
      .example = std::move(example),
      .args = cli::NoArgs(),
  });
}

CommandPtr newStartOrStop(bool start) {
  auto cmd = start ? newLifecycleCommand("start", kSystemStartShortHelp,
                                         "Start a previously installed Velmora server instance by "
                                         "bringing up its Docker Compose services.\nBy default the "
                                         "current profile's installation is started.",
                                         "  velmora system start\n  velmora system start "
                                         "--profile-name alpha")
                   : newLifecycleCommand(
                         "stop", kSystemStopShortHelp,
                         "Stop a running Velmora server instance by shutting down its Docker "
                         "Compose services.\nData volumes are kept, so the server can be started "
                         "again. By default the current profile's\ninstallation is stopped.",
                         "  velmora system stop\n  velmora system stop --profile-name alpha");
  auto& name = cmd->Keep<std::string>();
  cmd->Flags().StringVar(&name, "profile-name", "", "",
                         start ? "Profile to start (defaults to current profile)"
                               : "Profile to stop (defaults to current profile)");
  cmd->MutableSpec().run = [&name, start](cli::Command& c, const cli::Args&) -> Status {
    c.SilenceUsage();
    auto profile = chooseProfile(c, name);
    if (!profile) return std::unexpected(profile.error());
    ManageOptions o{.ProfileName = *profile,
                    .Host = host::HostViewFrom(env::Of(c).lookupEnv),
                    .Ctx = env::Of(c).ctx};
    return start ? planAndRunLocked(c, o, &install::Start, "start")
                 : planAndRunLocked(c, o, &install::Stop, "stop");
  };
  return cmd;
}

struct UninstallOptions {
  std::string profile;
  bool yes = false;
};

CommandPtr newUninstall() {
  auto cmd = newLifecycleCommand(
      "uninstall", kSystemUninstallShortHelp,
      "Uninstall a local Velmora server instance: stop its containers, remove its CLI profile "
      "and\ndelete its install directory including all data. By default the current profile's\n"
      "installation is uninstalled; --profile-name targets another.",
      "  velmora system uninstall\n  velmora system uninstall --profile-name alpha\n"
      "  velmora system uninstall --yes-delete-data");
  auto& o = cmd->Keep<UninstallOptions>();
  cmd->Flags().StringVar(&o.profile, "profile-name", "", "",
                         "Profile to uninstall (defaults to current profile)");
  cmd->Flags().BoolVar(&o.yes, "yes-delete-data", "", false,
                       "Skip confirmation prompt and proceed with data deletion");
  cmd->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) -> Status {
    c.SilenceUsage();
    auto profile = chooseProfile(c, o.profile);
    if (!profile) return std::unexpected(profile.error());
    ManageOptions mo{.ProfileName = *profile,
                     .Host = host::HostViewFrom(env::Of(c).lookupEnv),
                     .Ctx = env::Of(c).ctx};
    auto steps = install::Uninstall(mo);
    if (!steps) return WrapErr("failed to plan uninstall", steps.error());
    if (!o.yes) {
      c.Out() << fmt::format("This will permanently delete all data for profile {}.\n",
                             base::Quote(*profile))
              << "Continue? [y/N] ";
      c.Out().flush();
      std::string answer;
      // A signal at the question ends the command; it is no "no".
      if (auto got = base::ReadAnswerLine(c.In(), answer, "failed to read input"); !got) {
        return std::unexpected(got.error());
      }
      std::transform(answer.begin(), answer.end(), answer.begin(),
                     [](unsigned char ch) { return std::tolower(ch); });
      size_t b = answer.find_first_not_of(" \t\r\n"), e = answer.find_last_not_of(" \t\r\n");
      answer = b == std::string::npos ? "" : answer.substr(b, e - b + 1);
      if (answer != "y" && answer != "yes") {
        c.Out() << "Uninstall cancelled.\n";
        return Ok();
      }
    }
    return install::WithInstallLock(*profile, mo.Host.env,
                                    [&] { return install::ExecuteSteps(*steps, mo, sinkOf(c)); });
  };
  return cmd;
}

struct UpgradeOptions {
  std::string profile;
  bool skipCLICheck = false;
  bool skipVerify = false;
  std::string image;
};

CommandPtr newUpgrade(const std::string* gitVersion) {
  auto cmd = newLifecycleCommand(
      "upgrade", kSystemUpgradeShortHelp,
      "Pull and verify the latest Velmora server image and recreate the containers, keeping the "
      "data\nvolumes. The CLI itself is checked first: when a newer CLI exists, run 'velmora "
      "upgrade'\nbefore upgrading the server. By default the current profile's installation is "
      "upgraded.",
      "  velmora system upgrade\n  velmora system upgrade --profile-name alpha");
  auto& o = cmd->Keep<UpgradeOptions>();
  cmd->Flags().StringVar(&o.profile, "profile-name", "", "",
                         "Profile to upgrade (defaults to current profile)");
  cmd->Flags().BoolVar(&o.skipCLICheck, "skip-cli-check", "", false,
                       "Skip the CLI version check before upgrading");
  cmd->Flags().BoolVar(&o.skipVerify, "skip-verify", "", false,
                       "Skip cosign image signature verification");
  cmd->Flags().StringVar(&o.image, "image", "", "",
                         "Docker image to upgrade to (defaults to the currently installed image)");
  cmd->MutableSpec().run = [&o, gitVersion](cli::Command& c, const cli::Args&) -> Status {
    c.SilenceUsage();
    if (c.Changed("image")) VELMORA_TRY(install::CheckImageReference("--image", o.image));
    if (!o.skipCLICheck) {
      const std::string running = gitVersion ? *gitVersion : "";
      const auto* seam = env::Of(c).Seam<CLIVersionCheckSeam>();
      auto check = seam ? seam->check(running)
                        : CheckLatestCLIVersion(running, env::Of(c).lookupEnv, env::Of(c).ctx);
      if (!check) return WrapErr("failed to check CLI version", check.error());
      if (check->UpdateAvailable) {
        return Failf("CLI is outdated ({} → {}). Run 'velmora upgrade' first", check->Current,
                     check->Latest);
      }
    }
    auto profile = chooseProfile(c, o.profile);
    if (!profile) return std::unexpected(profile.error());
    ManageOptions mo{.ProfileName = *profile,
                     .SkipVerify = o.skipVerify,
                     .Image = o.image,
                     .Host = host::HostViewFrom(env::Of(c).lookupEnv),
                     .Ctx = env::Of(c).ctx};
    return planAndRunLocked(c, mo, &install::Upgrade, "upgrade");
  };
  return cmd;
}

CommandPtr newInfo() {
  auto cmd = newLifecycleCommand(
      "info", kSystemInfoShortHelp,
      "Show the install metadata of the local-docker installation behind the current profile:\n"
      "REST, gRPC and console URLs, image, TLS mode and the other install-record fields.\n"
      "Needs a profile with install type \"local-docker\"; for a remote profile use 'velmora "
      "profile current'.",
      "  velmora system info\n  velmora system info --output json");
  auto& output = cmd->Keep<std::string>();
  cmd->Flags().StringVar(&output, "output", "", "text", "Output format: text or json");
  cmd->MutableSpec().run = [&output](cli::Command& c, const cli::Args&) -> Status {
    c.SilenceUsage();
    auto format = base::normalizeOutputFormat(output);
    if (!format) return std::unexpected(format.error());
    auto p = chosenProfile(c);
    if (!p) return std::unexpected(p.error());
    if (!p->LocalDocker || p->LocalDocker->Path.empty()) {
      return Failf("profile {} is not backed by a local-docker install", base::Quote(p->Name));
    }
    VELMORA_TRY(state::CheckInstallDir(p->LocalDocker->Path));
    auto info = state::installinfo::Load(p->LocalDocker->Path, p->ServerURL);
    if (!info) return WrapErr("failed to load install info", info.error());
    std::ostream& out = c.Out();
    if (*format == "json") {
      out << state::installinfo::ToJSON(*info).dump(2) << "\n";
      return Ok();
    }
    out << "Install Information\n===================\n\n";
    auto line = [&](std::string_view label, const std::string& v, bool show) {
      if (show) out << fmt::format("{:<17}{}\n", std::string(label) + ":", v);
    };
    line("Install Path", info->InstallPath, true);
    line("Install Type", info->InstallType, !info->InstallType.empty());
    line("Profile Name", info->ProfileName, !info->ProfileName.empty());
    line("REST URL", info->RESTURL, !info->RESTURL.empty());
    line("gRPC URL", info->GRPCURL, !info->GRPCURL.empty());
    line("Console URL", info->ConsoleURL, !info->ConsoleURL.empty());
    line("REST Port", std::to_string(info->RESTPort), info->RESTPort > 0);
    line("gRPC Port", std::to_string(info->GRPCPort), info->GRPCPort > 0);
    line("TLS Mode", info->TLSMode, !info->TLSMode.empty());
    line("Velmora Image", info->VelmoraImage, !info->VelmoraImage.empty());
    line("Platform", info->Platform, !info->Platform.empty());
    line("Use Remote DB", info->UseRemoteDB ? "true" : "false", true);
    line("Schema Version", std::to_string(info->SchemaVersion), info->SchemaVersion > 0);
    line("Created At", info->CreatedAt, !info->CreatedAt.empty());
    return Ok();
  };
  return cmd;
}

}  // namespace

CommandPtr NewSystemStartCommand() { return newStartOrStop(true); }
CommandPtr NewSystemStopCommand() { return newStartOrStop(false); }
CommandPtr NewSystemUninstallCommand() { return newUninstall(); }
CommandPtr NewSystemUpgradeCommand(const std::string* gitVersion) { return newUpgrade(gitVersion); }
CommandPtr NewSystemInfoCommand() { return newInfo(); }

}  // namespace velmora::commands
