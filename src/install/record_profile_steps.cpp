/*
 * Steps that record an installation, log in to the registry and, at uninstall, remove the profile.
 * step_WriteInstallConfig saves the facts that later lifecycle commands plan from,
 * step_CreateProfile points a CLI profile at the install directory, and step_MarkInstallComplete
 * sets the Installed cell after its check of the profile's key. Ports reach these steps through
 * cells, which must be filled before they run. step_DeleteProfile takes the profile entry away
 * again.
 */
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/logger.h"
#include "host/probes.h"
#include "install/docker.h"
#include "install/image_interfaces.h"
#include "install/settings.h"
#include "install/step.h"
#include "install/steps.h"
#include "net/context.h"
#include "state/install_config.h"
#include "state/profile.h"

namespace velmora::install {

namespace {
// gmtime_r gives UTC, which is what makes the literal Z at the end correct: a time of 86400 yields
// 1970-01-02T00:00:00Z. That is 20 characters plus the terminator, well inside the 32-byte buffer.
std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
}  // namespace

Status step_DockerLogin::Run(Logger& log) {
  auto spinner = log.LoadingStart("Logging into Docker registry: " + Registry);
  // Either outcome hands the spinner back to the logger, because an animated one keeps drawing on
  // its own thread until it is stopped.
  if (auto st = d_->Login(Registry, Username, Password, &log); !st) {
    log.LoadingFail(spinner, "Failed to login to Docker registry");
    return st;
  }
  log.LoadingStop(spinner, "Successfully logged into Docker registry");
  return Ok();
}

Status step_WriteInstallConfig::Run(Logger& log) {
  log.Info("Writing install configuration...");
  // SchemaVersion 1 makes VelmoraManager::EnsureLatest skip migration for this record. The port
  // cells are read now and not when the step was built, so the ports have to be settled before
  // this step runs.
  state::installconfig::InstallConfig cfg{
      .SchemaVersion = 1,
      .InstallType = state::kInstallTypeLocalDocker,
      .ProfileName = ProfileName,
      .CreatedAt = nowRFC3339(),
      .VelmoraImage = VelmoraImage,
      .UseRemoteDB = UseRemoteDB,
      .Platform = Platform,
      .TLSMode = TLSMode,
      .RESTPort = static_cast<int>(*RESTPort),
      .GRPCPort = static_cast<int>(*GRPCPort),
  };
  if (auto st = state::installconfig::WriteInstallConfig(InstallDir, cfg); !st) {
    log.Error("Failed to write install config: {}", st.error().message());
    return st;
  }
  log.Success("Install configuration written to {}/install-config.json", InstallDir);
  return Ok();
}

Status step_CreateProfile::Run(Logger& log) {
  auto ex = host::ExecutorOrDefault(ex_, false, Env, net::Context());
  log.Info("Creating CLI profile {}...", base::Quote(ProfileName));
  auto cfg = state::GetConfig({.lookupEnv = Env});
  if (!cfg) {
    log.Error("Failed to load config: {}", cfg.error().message());
    return WrapErr("failed to load config", cfg.error());
  }
  // ServerURL is built from the gRPC port, while the web console address printed at the end uses
  // the REST port. InstallDir is the path LoadConfig later follows from the profile to the install
  // record.
  state::Profile p{
      .Name = ProfileName,
      .ServerURL = host::LocalServerURL(static_cast<int>(*GRPCPort), TLSDisabled),
      .InstallType = state::kInstallTypeLocalDocker,
      .LocalDocker = state::LocalDockerConfig{InstallDir},
  };
  if (auto st = state::CreateProfileAndSetCurrent(**cfg, p); !st) {
    log.Error("Failed to create profile: {}", st.error().message());
    return WrapErr("failed to create profile", st.error());
  }
  // The profile is already saved here, so a failed ownership change is dropped and does not fail
  // the step.
  std::string file = (*cfg)->GetConfigLocation();
  // The profile file is written anew, so it is the caller's; its directory
  // keeps the owner it had.
  (void)ex->Chown(&log, file);
  log.Success("Profile {} created and set as current", base::Quote(ProfileName));
  return Ok();
}

Status step_MarkInstallComplete::Run(Logger& log) {
  // Stays empty when the config cannot be read or holds no such profile; the key check and the
  // profile summary are then skipped.
  std::optional<state::Profile> profile;
  if (auto cfg = state::GetConfig({.lookupEnv = Env}); cfg) {
    if (auto all = state::GetAllProfiles(**cfg); all) {
      if (auto it = all->find(ProfileName); it != all->end()) {
        profile = it->second;
        profile->Name = ProfileName;
      }
    }
  }
  // Tested before Installed is set: a profile without a key returns an error and leaves the cell
  // as it was.
  if (profile && profile->APIKey.empty()) {
    log.Error(
        "Installation incomplete: profile {} has no usable API key; not marking install "
        "complete",
        base::Quote(ProfileName));
    return Failf(
        "installation did not complete: profile {} has no usable credential. Restore config.toml "
        "from a backup if you have one, or reset the server to an uninitialized state and re-run "
        "install (local install: `velmora system uninstall --yes-delete-data`; remote database: "
        "reset its Velmora tables)",
        base::Quote(ProfileName));
  }
  *Installed = true;
  log.Success("Installation completed successfully!");
  log.Info("");
  log.Info("Velmora is ready to use.");
  log.Info("Web console: {}/console",
           host::LocalServerURL(static_cast<int>(*RESTPort), TLSDisabled));
  log.Info("");
  if (profile) {
    log.Info("Active profile: {}", ProfileName);
    log.Info("  Server URL:   {}", profile->ServerURL);
    if (!profile->APIKey.empty())
      log.Info("  API Key:      {}", state::MaskAPIKey(profile->APIKey));
    if (!profile->InstallType.empty()) log.Info("  Install type: {}", profile->InstallType);
  }
  log.Info("");
  log.Info("Next steps:  {}", kQuickstartDocsURL);
  // d_ may be null, in which case the sudo notice is left out.
  if (d_ && d_->AccessViaSudo()) {
    log.Info("");
    log.Warning(
        "This install reached Docker via sudo because your docker group membership only takes "
        "effect at your next login. velmora commands that use Docker (system "
        "stop/uninstall/upgrade) keep working via sudo until then; log out and back in (or run "
        "`newgrp docker`) to use Docker and velmora without sudo.");
  }
  return Ok();
}

Status step_DeleteProfile::Run(Logger& log) {
  log.Info("Deleting CLI profile {}...", base::Quote(ProfileName));
  auto cfg = state::GetConfig({.lookupEnv = Env});
  if (!cfg) {
    log.Error("Failed to load config: {}", cfg.error().message());
    return WrapErr("failed to load config", cfg.error());
  }
  auto r = state::DeleteProfileAndReselectCurrent(**cfg, ProfileName);
  if (!r) {
    log.Error("Failed to delete profile: {}", r.error().message());
    return WrapErr("failed to delete profile " + base::Quote(ProfileName), r.error());
  }
  log.Success("Profile {} deleted", base::Quote(ProfileName));
  // Nothing more is said when another profile was active. An empty newCurrent means no profile
  // took over, so the hint about having no current profile is printed instead.
  if (r->wasCurrent) {
    if (!r->newCurrent.empty()) {
      log.Info("Your active profile was removed; switched to {}.", base::Quote(r->newCurrent));
    } else {
      log.Warning(std::string_view(state::kNoCurrentProfileHint));
    }
  }
  return Ok();
}

}  // namespace velmora::install
