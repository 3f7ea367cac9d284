// Docker inside WSL: Docker Desktop for Windows is the engine; the
// distribution gets its command line, its socket and the docker group.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/logger.h"
#include "host/probes.h"
#include "host/runner.h"
#include "install/host_bits.h"
#include "install/runtimes.h"
#include "install/settings.h"
#include "install/step.h"

namespace velmora::install {

namespace {

constexpr const char* kAptKeyrings = "/etc/apt/keyrings";
// Also written into the source entry as signed-by, so the installed key and the entry have to name
// the same path.
constexpr const char* kAptKeyFile = "/etc/apt/keyrings/docker.gpg";
constexpr const char* kAptSourceFile = "/etc/apt/sources.list.d/docker.list";

// Removes the working directory and what it holds when it goes out of scope.
class TempDirRemover {
 public:
  TempDirRemover(std::string dir, Logger& log) : dir_(std::move(dir)), log_(log) {}
  ~TempDirRemover() {
    // The error_code overload keeps remove_all from throwing out of a destructor. A directory that
    // cannot be removed costs a warning and does not change the result of the installation.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) log_.Warning("Failed to remove temp directory {}: {}", dir_, ec.message());
  }
  // A copy would remove the directory while the first object still relies on it.
  TempDirRemover(const TempDirRemover&) = delete;
  TempDirRemover& operator=(const TempDirRemover&) = delete;

 private:
  std::string dir_;
  Logger& log_;
};

// Needed again after each change of sources: installCLI runs it before its first packages and once
// more after adding the Docker repository, whose packages apt does not know until then.
Status aptUpdate(Logger& log, host::Executor& ex) {
  if (auto r = ex.RunPrivileged(&log, "apt-get", {"update", "-y"}); !r.status) {
    return WrapErr("failed to update package list", r.status.error());
  }
  return Ok();
}

}  // namespace

// Prints the advice and nothing else; Run returns the failure after it.
void AdviseDockerDesktopSetup(Logger& log) {
  const std::string rule(80, '=');
  const std::string lines[] = {
      "",
      rule,
      "Docker Desktop for Windows is required on WSL 2",
      rule,
      "",
      "Please follow these steps to install and configure Docker Desktop:",
      "",
      "  1) Download and install Docker Desktop for Windows:",
      std::string("     ") + kDockerDesktopURL,
      "",
      "  2) Start Docker Desktop and wait for it to fully start",
      "",
      "  3) Open Docker Desktop \u2192 Settings \u2192 Resources \u2192 WSL Integration",
      "     - Enable \"Enable integration with my default WSL distro\"",
      "     - Ensure your current distro is toggled ON",
      "     - Click \"Apply & Restart\"",
      "",
      "  4) Inside WSL, verify the Docker socket exists:",
      "     ls -l /var/run/docker.sock",
      "",
      "  5) Test Docker connectivity:",
      "     docker info",
      "",
      "Once Docker Desktop is running and configured, re-run this installer.",
      rule,
  };
  for (const std::string& line : lines) log.Info(std::string_view(line));
}

// Adds Docker's apt repository and installs the command line and compose plugin from it, without
// an engine. Files are composed without privileges in a temporary directory and then copied into
// /etc by a privileged install, so that downloads and shell scripts need no root. The first
// failing command ends the method, and what earlier commands installed stays in place.
Status step_WSL_Install::installCLI(Logger& log) {
  log.Info("Installing Docker CLI (docker-ce-cli) and compose plugin inside WSL Ubuntu...");
  if (!host::CommandExists("apt-get")) {
    log.Error(
        "This WSL distribution does not appear to be Debian/Ubuntu based. Please install the "
        "docker CLI manually");
    return Fail("this WSL distribution does not appear to be Debian/Ubuntu based");
  }
  host::Executor& ex = *ex_;
  if (!host::CommandExists("curl")) {
    log.Info("Installing curl...");
    VELMORA_TRY(aptUpdate(log, ex));
    if (auto r = ex.RunPrivileged(&log, "apt-get", {"install", "-y", "curl"}); !r.status) {
      return WrapErr("failed to install curl", r.status.error());
    }
  }
  log.Info("Installing prerequisites...");
  VELMORA_TRY(aptUpdate(log, ex));
  if (auto r = ex.RunPrivileged(
          &log, "apt-get", {"install", "-y", "ca-certificates", "curl", "gnupg", "lsb-release"});
      !r.status) {
    return WrapErr("failed to install prerequisites", r.status.error());
  }
  log.Info("Setting up Docker repository...");
  // Mode 0755 lets apt's unprivileged download user reach the key inside.
  if (auto r = ex.RunPrivileged(&log, "install", {"-m", "0755", "-d", kAptKeyrings}); !r.status) {
    return WrapErr("failed to create keyrings directory", r.status.error());
  }
  auto work = makeTempDir("velmora-docker-");
  if (!work) return WrapErr("failed to create temp directory", work.error());
  // Declared as soon as the directory exists, so each return below removes it.
  TempDirRemover remover(*work, log);

  // A key that is already in place is kept, and a repeated run does not download it again.
  if (!host::HostPathExists(host_.root, kAptKeyFile)) {
    std::string key = *work + "/docker.gpg";
    // Without pipefail the pipeline would report gpg's status alone and could hide a failed
    // download. The -f flag makes curl fail on an HTTP error instead of passing the error page on
    // to gpg.
    auto r = ex.Run(&log, "bash",
                    {"-c", fmt::format("set -o pipefail; curl -fsSL {} | gpg --dearmor -o {}",
                                       kDockerAptKeyURL, base::ShellQuote(key))});
    if (!r.status) return WrapErr("failed to download Docker GPG key", r.status.error());
    if (auto i = ex.RunPrivileged(&log, "install", {"-m", "0644", key, kAptKeyFile}); !i.status) {
      return WrapErr("failed to install Docker GPG key", i.status.error());
    }
  }
  std::string list = *work + "/docker.list";
  // Two formatters share this line: fmt fills the braces now, and printf fills each %s in the
  // shell. Sourcing os-release supplies VERSION_CODENAME. With amd64 and jammy the entry begins
  // "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.gpg]" and ends "jammy stable".
  std::string script = fmt::format(
      ". {} && printf 'deb [arch=%s signed-by={}] {} %s stable\\n' "
      "\"$(dpkg --print-architecture)\" \"$VERSION_CODENAME\" > {}",
      base::ShellQuote(host::HostPath(host_.root, "/etc/os-release")), kAptKeyFile,
      kDockerAptRepositoryURL, base::ShellQuote(list));
  if (auto r = ex.Run(&log, "bash", {"-c", script}); !r.status) {
    return WrapErr("failed to compose Docker repository entry", r.status.error());
  }
  // Unlike the key, the source entry is rewritten on each run, so it follows a changed release
  // name.
  if (auto r = ex.RunPrivileged(&log, "install", {"-m", "0644", list, kAptSourceFile}); !r.status) {
    return WrapErr("failed to setup Docker repository", r.status.error());
  }
  log.Info("Installing Docker CLI and compose plugin...");
  VELMORA_TRY(aptUpdate(log, ex));
  if (auto r = ex.RunPrivileged(&log, "apt-get",
                                {"install", "-y", "docker-ce-cli", "docker-compose-plugin"});
      !r.status) {
    return WrapErr("failed to install Docker CLI", r.status.error());
  }
  log.Success("Docker CLI and compose plugin installed");
  return Ok();
}

// Makes the shared socket reachable at the default path. Failures are logged at debug level and
// not returned, so Run carries on after them.
void step_WSL_Install::linkSharedSocket(Logger& log) {
  if (auto st = ex_->RunPrivilegedQuiet(&log, "mkdir", {"-p", "/var/run"}); !st) {
    log.Debug("mkdir /var/run failed: {}", st.error().message());
  }
  // The -f flag replaces whatever stands at the default path, such as a stale link. Run comes here
  // only after finding no socket there.
  if (auto st = ex_->RunPrivilegedQuiet(&log, "ln",
                                        {"-sf", kWSLSharedDockerSocket, kDefaultDockerSocket});
      !st) {
    log.Debug("Failed to create symlink: {}", st.error().message());
  }
}

// Best effort, with no result for Run. A missing docker group is not created, and root needs no
// membership. A user who is added gets the new group with the next login, not in shells already
// open.
void step_WSL_Install::ensureGroupMembership(Logger& log) {
  if (!ex_->RunQuiet(&log, "getent", {"group", "docker"})) return;
  std::string user = ex_->InvokingUsername();
  if (user.empty() || user == "root") return;
  if (userInDockerGroup(&log, *ex_, user)) return;
  log.Info("Adding {} to 'docker' group...", user);
  (void)ex_->RunPrivilegedQuiet(&log, "usermod", {"-aG", "docker", user});
}

// The socket decides the result: a failed install of the command line is only a warning, while a
// missing socket is an error. The default path is tried first, so a working socket there is left
// alone and the shared one is linked only when needed.
Status step_WSL_Install::Run(Logger& log) {
  log.Info("Detected Windows Subsystem for Linux");
  if (!host::CommandExists("docker")) {
    if (auto st = installCLI(log); !st) {
      log.Warning("Failed to install Docker CLI: {}", st.error().message());
    }
  }
  if (host::HostPathIsSocket(host_.root, kDefaultDockerSocket)) {
    log.Info("Found Docker Desktop socket at /var/run/docker.sock");
  } else if (host::HostPathIsSocket(host_.root, kWSLSharedDockerSocket)) {
    log.Info("Found Docker Desktop socket at /mnt/wsl/shared-docker/docker.sock; creating link...");
    linkSharedSocket(log);
  } else {
    log.Warning(
        "Docker Desktop for Windows does not appear to be running or WSL integration is disabled");
    AdviseDockerDesktopSetup(log);
    return Fail(
        "docker Desktop not found. Please install Docker Desktop for Windows and ensure it is "
        "running with WSL integration enabled");
  }
  ensureGroupMembership(log);
  log.Success("docker-ce-cli (WSL) is ready");
  return Ok();
}

}  // namespace velmora::install
