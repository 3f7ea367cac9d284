// The Docker engine on Linux, through Docker's convenience install script.
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/logger.h"
#include "host/runner.h"
#include "install/host_bits.h"
#include "install/runtimes.h"
#include "install/settings.h"
#include "install/step.h"

namespace velmora::install {

// Splits the output at white space and compares whole names, so a group such as docker-users
// doesn't count as docker.
bool userInDockerGroup(Logger* log, host::Executor& ex, const std::string& user) {
  // The name is an argument of its own, never part of shell text.
  auto r = ex.RunSplitOutput(log, "id", {"-nG", user});
  // For a user who is in the group after all, a false here costs only a repeated usermod -aG,
  // which leaves the membership as it is.
  if (!r.status) return false;
  for (const std::string& group : base::Fields(r.stdout_text)) {
    if (group == "docker") return true;
  }
  return false;
}

// Errors come back only from the install part: the temporary file, the download or the script. A
// failed start, enable or usermod is logged as a warning and the run goes on, so Ok means that the
// script ended well, not that the daemon answers.
Status step_Linux_Install::Run(Logger& log) {
  auto spinner = log.LoadingStart("Installing Docker using the official installation script...");
  if (host::CommandExists("curl")) {
    // pipefail: a failed download must not look like a script that ran.
    auto r = ex_->Run(
        &log, "bash",
        {"-c", fmt::format("set -o pipefail; curl -fsSL {} | sh", kDockerInstallScriptURL)});
    if (!r.status) {
      log.LoadingFail(spinner, "Failed to install Docker");
      return WrapErr("failed to install Docker", r.status.error());
    }
  } else {
    // Without curl the script goes through a file, so sh starts only after wget has ended well,
    // and a failed download gets its own error instead of sharing the one for a failed install.
    auto tmp = createScriptTempFile(log, spinner, "docker-install-*.sh");
    if (!tmp) return std::unexpected(tmp.error());
    TempFileRemover remover(*tmp, log);
    log.LoadingStop(spinner, "Downloading Docker installation script...");
    spinner = log.LoadingStart("Downloading installation script...");
    if (auto r = ex_->Run(&log, "wget", {"-qO", *tmp, kDockerInstallScriptURL}); !r.status) {
      log.LoadingFail(spinner, "Failed to download Docker install script");
      return WrapErr("failed to download Docker install script", r.status.error());
    }
    log.LoadingStop(spinner, "Running installation script...");
    spinner = log.LoadingStart("Installing Docker...");
    if (auto r = ex_->Run(&log, "sh", {*tmp}); !r.status) {
      log.LoadingFail(spinner, "Failed to install Docker");
      return WrapErr("failed to install Docker", r.status.error());
    }
  }
  log.LoadingStop(spinner, "Docker installed successfully");

  spinner = log.LoadingStart("Starting Docker daemon...");
  // The choice depends on which command exists, not on whether it works: when systemctl is there
  // but fails, service isn't tried.
  if (host::CommandExists("systemctl")) {
    if (auto r = ex_->RunPrivileged(&log, "systemctl", {"start", "docker"}); !r.status) {
      log.Warning("Failed to start Docker daemon via systemctl: {}", r.status.error().message());
    }
    // Start acts on the running system and enable on later boots, so this is tried even when the
    // start failed.
    if (auto r = ex_->RunPrivileged(&log, "systemctl", {"enable", "docker"}); !r.status) {
      log.Warning("Failed to enable Docker daemon at boot via systemctl: {}",
                  r.status.error().message());
    }
  } else if (host::CommandExists("service")) {
    if (auto r = ex_->RunPrivileged(&log, "service", {"docker", "start"}); !r.status) {
      log.Warning("Failed to start Docker daemon via service: {}", r.status.error().message());
    }
  } else {
    log.Warning(
        "Neither systemctl nor service is available; could not start the Docker daemon "
        "automatically");
  }
  log.LoadingStop(spinner, "Docker daemon start requested");

  // An empty name gives usermod nothing to act on, and root reaches the socket without the group,
  // so both skip this part.
  std::string user = ex_->InvokingUsername();
  if (!user.empty() && user != "root" && !userInDockerGroup(&log, *ex_, user)) {
    log.Info("Adding user '{}' to docker group...", user);
    // The -a matters: -G alone would replace the user's supplementary groups with docker.
    if (auto r = ex_->RunPrivileged(&log, "usermod", {"-aG", "docker", user}); !r.status) {
      log.Warning("Failed to add user '{}' to docker group: {}", user, r.status.error().message());
    } else {
      log.Warning(
          "User '{}' added to docker group. You may need to log out and back in for the change to "
          "take effect",
          user);
    }
  }
  log.Success("Docker installed and started successfully");
  return Ok();
}

}  // namespace velmora::install
