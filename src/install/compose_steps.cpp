/*
 * Builds the list of Compose files and profiles for a project and runs the steps that start it,
 * stop it and wait for the server. Starting and stopping both derive their files and profiles from
 * the same ComposeProject methods, so they address the same set of services. The readiness step
 * works separately, polling the server until it answers, time runs out or the user interrupts.
 */
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "host/logger.h"
#include "host/probes.h"
#include "install/docker.h"
#include "install/image_interfaces.h"
#include "install/step.h"
#include "install/steps.h"
#include "net/context.h"

namespace velmora::install {

// Order matters, because Compose lets later files override earlier ones. A local database on
// darwin-arm64 yields both overlays, and a remote database on another platform yields none.
std::vector<std::string> ComposeOverlayFiles(bool remoteDB, const std::string& platform,
                                             const std::string& localDBFile,
                                             const std::string& macFile) {
  std::vector<std::string> files;
  if (!remoteDB) files.push_back(localDBFile);
  if (platform == "darwin-arm64") files.push_back(macFile);
  return files;
}

std::vector<std::string> ComposeProject::Files() const {
  std::vector<std::string> files{Dir + "/" + kComposeBaseFile};
  for (const auto& f :
       ComposeOverlayFiles(UseRemoteDB, Platform, kComposeLocalDBFile, kComposeMacOSARM64File)) {
    files.push_back(Dir + "/" + f);
  }
  return files;
}

std::vector<std::string> ComposeProject::Profiles() const {
  // The db service in the base template belongs to the "local-db" profile, so an empty list keeps
  // it from starting.
  if (UseRemoteDB) return {};
  return {"local-db"};
}

namespace {
std::string bracketList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}
}  // namespace

Status step_ComposeUp::Run(Logger& log) {
  log.Info("Starting Velmora services (this may take a few minutes)...");
  auto files = p_.Files();
  auto profiles = p_.Profiles();
  log.Debug("Compose files: {}", bracketList(files));
  log.Debug("Profiles: {}", bracketList(profiles));
  if (auto st =
          d_->ComposeUp(files, profiles, p_.Dir + "/" + kComposeEnvFile, p_.ProjectName, &log);
      !st) {
    log.Error("Failed to start services: {}", st.error().message());
    log.Error(
        "If this is a port conflict, another process may have claimed the port after scanning. "
        "Re-run the install to auto-select new ports.");
    return st;
  }
  log.Success("Velmora services started");
  return Ok();
}

Status step_ComposeDown::Run(Logger& log) {
  log.Info("Stopping Velmora services...");
  auto files = p_.Files();
  auto profiles = p_.Profiles();
  log.Debug("Compose files: {}", bracketList(files));
  log.Debug("Profiles: {}", bracketList(profiles));
  if (auto st = d_->ComposeDown(files, profiles, p_.ProjectName, RemoveVolumes, &log); !st) {
    log.Error("Failed to stop services: {}", st.error().message());
    return st;
  }
  log.Success("Velmora services stopped and removed");
  return Ok();
}

Status step_WaitForReady::Run(Logger& log) {
  auto spinner = log.LoadingStart("Waiting for server to become ready...");
  auto deadline = std::chrono::steady_clock::now() + Timeout;
  // The steady clock keeps the limit independent of wall-clock changes. The deadline is tested
  // only between probes, so a probe or sleep already begun can run past it, and a zero Timeout
  // fails without probing.
  while (std::chrono::steady_clock::now() < deadline) {
    if (host::CheckVelmoraReady(static_cast<int>(*RESTPort), std::chrono::seconds(2),
                                TLSDisabled)) {
      log.LoadingStop(spinner, "Server is ready");
      return Ok();
    }
    // A false return means the wait was interrupted, which is reported as its own error rather
    // than as a timeout.
    if (!Ctx.Sleep(Interval)) {
      log.LoadingFail(spinner, "Server did not become ready");
      return Fail(base::InterruptedError("waiting for the server"));
    }
  }
  log.LoadingFail(spinner, "Server did not become ready");
  return Failf("server did not become ready within {}", base::FormatDurationPlain(Timeout));
}

}  // namespace velmora::install
