// Docker Desktop on macOS: start an installed one, or install it with
// Homebrew, and wait until the engine answers.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/interrupt.h"
#include "host/logger.h"
#include "host/probes.h"
#include "host/runner.h"
#include "install/runtimes.h"
#include "install/settings.h"
#include "install/step.h"
#include "net/context.h"
#include "state/files.h"

namespace velmora::install {

namespace {

// The `docker info` command needs an answer from the daemon, so its success means the engine is up
// and not merely that the client is installed.
bool dockerInfoSucceeds(const net::Context& ctx, Logger& log) {
  return host::RunCommandQuiet(ctx, &log, "docker", {"info"}).has_value();
}

bool appFolderPresent(const host::HostView& host) {
  return host::HostPathIsDir(host.root, kDockerDesktopApp);
}

// The shell puts `open` in the background and returns at once, so neither its outcome nor the
// engine's readiness is known here. The result is dropped for that reason, and callers learn
// whether the start worked by polling in startAndWait.
void startFromAppFolder(const net::Context& ctx, Logger& log) {
  log.Info("Starting Docker Desktop from /Applications/Docker.app...");
  (void)host::RunCommandQuiet(ctx, &log, "bash",
                              {"-c", "nohup open /Applications/Docker.app >/dev/null 2>&1 &"});
}

// The settings directory under $HOME; none without a home to put it in.
std::string settingsDir(const host::HostView& host) {
  const std::string home = host.Getenv("HOME");
  if (home.empty()) return "";
  return home + "/Library/Group Containers/group.com.docker";
}

// Best effort: without a home, or when the directory cannot be made, nothing is written and the
// install goes on. An existing settings.json is replaced whole, not merged. A failure to set the
// directory's mode does not stop the write.
void writeDesktopSettings(const host::HostView& host) {
  std::string dir = settingsDir(host);
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  std::filesystem::permissions(dir, std::filesystem::perms(0755),
                               std::filesystem::perm_options::replace, ec);
  (void)state::WriteFileAtomic(dir + "/settings.json", dockerDesktopSettingsJSON(), 0644);
}

// Every cancelled pause in the step returns this same error, which keeps an interrupt distinct
// from a start that timed out.
Error interrupted() { return base::InterruptedError("waiting for Docker Desktop"); }

}  // namespace

// Waits for d and tells whether the step may go on: false means ctx_ is done and the caller must
// return interrupted(). The result of ctx_.Sleep is dropped because Done() is asked afterwards in
// either case, so a sleep_ function that ignores the context still notices a cancellation.
bool step_OSX_Install::pause(std::chrono::seconds d) {
  if (sleep_) {
    sleep_(d);
  } else {
    (void)ctx_.Sleep(d);
  }
  return !ctx_.Done();
}

// The text is written to disk exactly as it stands here, so it must remain valid JSON: the last
// entry takes no comma, and an entry added after it needs one on the line before.
std::string dockerDesktopSettingsJSON() {
  return "{\n"
         "  \"analyticsEnabled\": false,\n"
         "  \"autoStart\": false,\n"
         "  \"checkForUpdates\": false,\n"
         "  \"displayedOnboarding\": true,\n"
         "  \"exposeDockerAPIOnTCP2375\": false,\n"
         "  \"openUIOnStartupDisabled\": true,\n"
         "  \"showSystemContainers\": false,\n"
         "  \"skipUpdateToWSLPrompt\": true,\n"
         "  \"terminalType\": \"integrated\"\n"
         "}\n";
}

// Polls until the engine answers, the limit is used up or the context ends. The timeoutFormat text
// is parsed at run time and receives one argument, the limit in seconds, so a malformed or second
// automatic placeholder throws instead of failing to compile.
Status step_OSX_Install::startAndWait(Logger& log, const std::string& success,
                                      const std::string& timeoutFormat,
                                      const std::string& failure) {
  const int limit = static_cast<int>(kDesktopWaitLimit.count());
  const int step = static_cast<int>(kDesktopPollInterval.count());
  // Only the pauses are counted, not the time `docker info` takes, so the real wait can exceed the
  // limit. With a limit of 10 and an interval of 5, the checks fall at 0 and 5, and a third
  // follows the loop. The interval must be above zero or the loop would not advance.
  for (int elapsed = 0; elapsed < limit; elapsed += step) {
    if (dockerInfoSucceeds(ctx_, log)) {
      log.Success(std::string_view(success));
      return Ok();
    }
    log.Info("Still waiting for Docker Desktop... ({}s/{}s)", elapsed, limit);
    if (!pause(kDesktopPollInterval)) return Fail(interrupted());
  }
  // The engine may have come up during the last pause.
  if (dockerInfoSucceeds(ctx_, log)) {
    log.Success(std::string_view(success));
    return Ok();
  }
  log.Error(std::string_view(fmt::format(fmt::runtime(timeoutFormat), limit)));
  log.Error("Please start Docker Desktop manually and re-run this installer");
  return Fail(failure);
}

Status step_OSX_Install::runInstalled(Logger& log) {
  log.Info("Docker Desktop is installed. Checking if it's running...");
  // Asked before looking for `open`, so an engine that already answers succeeds even where that
  // command is absent.
  if (dockerInfoSucceeds(ctx_, log)) {
    log.Success("Docker Desktop is already running");
    return Ok();
  }
  log.Info("Starting Docker Desktop...");
  if (!host::CommandExists("open")) {
    log.Error("Cannot start Docker Desktop automatically (missing 'open' command)");
    log.Error("Please start Docker Desktop manually and re-run this installer");
    return Fail("cannot start Docker Desktop automatically");
  }
  // Run also comes here when only the `docker` command was found. The bundle may then be somewhere
  // else, so the other branch lets macOS find the application by name.
  if (appFolderPresent(host_)) {
    startFromAppFolder(ctx_, log);
  } else {
    log.Info("Starting Docker Desktop via application name...");
    (void)host::RunCommandQuiet(ctx_, &log, "bash",
                                {"-c", "nohup open -a Docker >/dev/null 2>&1 &"});
  }
  if (!pause(std::chrono::seconds(3))) return Fail(interrupted());
  log.Info("Waiting for Docker Desktop to start (this may take several minutes)...");
  return startAndWait(log, "Docker Desktop started successfully",
                      "Docker Desktop failed to start within {} seconds",
                      "docker Desktop failed to start");
}

Status step_OSX_Install::runNotInstalled(Logger& log) {
  log.Info("Installing Docker Desktop...");
  if (!host::CommandExists("brew")) {
    log.Error("Homebrew not found. Please install Docker Desktop manually:");
    log.Error(kDockerDesktopURL);
    return Fail("homebrew not found");
  }
  auto spinner = log.LoadingStart("Installing Docker Desktop via Homebrew...");
  if (auto r = host::RunCommand(ctx_, &log, "brew", {"install", "--cask", "docker-desktop"});
      !r.status) {
    log.LoadingFail(spinner, "Failed to install Docker Desktop");
    return WrapErr("failed to install Docker Desktop", r.status.error());
  }
  log.LoadingStop(spinner, "Docker Desktop installed");
  log.Info("Starting Docker Desktop...");
  if (!pause(std::chrono::seconds(3))) return Fail(interrupted());
  log.Info("Configuring Docker Desktop for headless operation...");
  // The settings go to disk before this step launches the application, so that its first start can
  // find them.
  writeDesktopSettings(host_);
  // A successful Homebrew run is not taken as proof of the bundle's location: startFromAppFolder
  // opens a fixed path and would hide the failure until the whole wait had run out.
  if (!appFolderPresent(host_)) {
    log.Error("Docker Desktop was installed but cannot find /Applications/Docker.app");
    log.Error("Please start Docker Desktop manually and re-run this installer");
    return Fail("docker Desktop not found after installation");
  }
  startFromAppFolder(ctx_, log);
  if (!pause(std::chrono::seconds(5))) return Fail(interrupted());
  log.Info("Waiting for Docker Desktop to start after installation...");
  return startAndWait(log, "Docker Desktop started successfully after installation",
                      "Docker Desktop failed to start within {} seconds after installation",
                      "docker Desktop failed to start after installation");
}

Status step_OSX_Install::Run(Logger& log) {
  // Either sign is enough to avoid a Homebrew install: the command on the path, or the application
  // folder, which covers a bundle whose command line tool is not set up yet.
  if (host::CommandExists("docker") || appFolderPresent(host_)) return runInstalled(log);
  return runNotInstalled(log);
}

}  // namespace velmora::install
