/*
 * Runs an operation under a lock file that belongs to one profile. Both functions validate the
 * profile name before it becomes a file name, then open the locks directory; only WithInstallLock
 * takes the lock.
 */
#include "install/lock.h"

#include "state/files.h"
#include "state/paths.h"
#include "state/profile.h"

namespace velmora::install {

namespace {

// The locks directory, made (mode 0700) and handed to the sudo caller.
Result<state::StateDir> openLockDir(const base::EnvLookup& env) {
  auto home = state::ResolveVelmoraHomeDir(env);
  if (!home) return std::unexpected(home.error());
  return state::OpenStateDir(*home + "/locks", {.create = true, .mode = 0700, .own = true});
}

}  // namespace

// Creates the locks directory if needed, even though it only reports the path.
Result<std::string> installLockPath(const std::string& profile, const base::EnvLookup& env) {
  VELMORA_TRY(state::ValidateProfileName(profile));
  auto dir = openLockDir(env);
  if (!dir) return std::unexpected(dir.error());
  return dir->PathOf(profile + ".lock");
}

Status WithInstallLock(const std::string& profile, const base::EnvLookup& env,
                       const std::function<Status()>& op, std::chrono::nanoseconds timeout) {
  VELMORA_TRY(state::ValidateProfileName(profile));
  auto dir = openLockDir(env);
  if (!dir) return std::unexpected(dir.error());
  auto release = state::AcquireFileLockIn(*dir, profile + ".lock", timeout);
  if (!release) return std::unexpected(release.error());
  // Releases the lock on return and also when op throws. op's status is computed before the
  // release, so op runs wholly under the lock.
  struct Guard {
    state::LockRelease& r;
    ~Guard() { r(); }
  } guard{*release};
  return op();
}

}  // namespace velmora::install
