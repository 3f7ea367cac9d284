/*
 * Initializes the local server and stores the root API key it returns in the profile this install
 * made. The step succeeds only when a key came back and was saved; a failed call, a failed save
 * and a missing key each end it with an error. The missing key is reported in two ways, depending
 * on whether the server had been initialized before.
 */
#include "base/error.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/logger.h"
#include "host/probes.h"
#include "initialization/initialization.h"
#include "install/image_interfaces.h"
#include "install/step.h"
#include "install/steps.h"
#include "state/profile.h"

namespace velmora::install {

// GRPCPort must hold a value by the time this runs, and ProfileName must name a profile whose
// address is the url built here.
Status step_InitializeSystem::Run(Logger& log) {
  auto ex = host::ExecutorOrDefault(ex_, false, Env, Ctx);
  // The address the profile of this install was made with: the key is saved
  // only while the profile still points at it.
  const std::string url = host::LocalServerURL(static_cast<int>(*GRPCPort), TLSDisabled);
  log.Info("Initializing system at {}...", url);
  auto res = initialization::InitializeSystem(Ctx, url, Dial);
  if (!res) {
    log.Error("System initialization failed: {}", res.error().message());
    return WrapErr("system initialization failed", res.error());
  }
  if (!res->RootAPIKey.empty()) {
    // The key goes into the profile this install made, by name: another
    // install may have made its own profile current meanwhile.
    if (auto st = initialization::SaveAPIKeyToProfile(Env, ProfileName, url, res->RootAPIKey);
        !st) {
      log.Error("Failed to save API key: {}", st.error().message());
      // This error means the key did not reach the profile, so it is printed as the user's last
      // chance to keep it; control characters are escaped first. Other save errors do not print
      // it.
      if (st.error().Is(initialization::ErrKeyNotSaved)) {
        log.Error("Root API key (the server shows it only once; keep it now): {}",
                  base::EscapeControls(res->RootAPIKey));
      }
      return WrapErr("failed to save API key", st.error());
    }
    // The result of the ownership change is dropped: the key is already saved, so neither a failed
    // Chown nor an unreadable config fails the step.
    if (auto cfg = state::GetConfig({.lookupEnv = Env}); cfg)
      (void)ex->Chown(&log, (*cfg)->GetConfigLocation());
    log.Success("System initialized — API key saved to profile {}", base::Quote(ProfileName));
    return Ok();
  }
  log.Error("System initialization returned no API key; profile {} has no usable credential",
            base::Quote(ProfileName));
  std::string where = "the CLI config file";
  // The general wording above stays in the message when the config cannot be loaded.
  if (auto cfg = state::GetConfig({.lookupEnv = Env}); cfg) where = (*cfg)->GetConfigLocation();
  // Running install again would not help here, since an initialized server does not show its key
  // twice; hence the longer advice on restoring or resetting.
  if (res->AlreadyInitialized) {
    return Failf(
        "server at {} is already initialized but returned no root API key, so profile {} was left "
        "without a credential in {}. The root key is shown only once at first initialization and "
        "cannot be recovered from the server. Restore that file from a backup if you have one, or "
        "reset the server to an uninitialized state and re-run install to mint a fresh key — for "
        "a local install run `velmora system uninstall --yes-delete-data`; for a remote database, "
        "reset its Velmora tables",
        url, base::Quote(ProfileName), where);
  }
  return Failf(
      "server at {} reported successful initialization but returned no root API key, so profile "
      "{} was left without a credential in {}; re-run install against a clean server state",
      url, base::Quote(ProfileName), where);
}

}  // namespace velmora::install
