#include "install/lock.h"

#include <sys/stat.h>

#include <filesystem>

#include "state/files.h"
#include "state/profile.h"

namespace velmora::install {

Result<std::string> installLockPath(const std::string& profile) {
  VELMORA_TRY(state::ValidateProfileName(profile));
  auto home = state::ResolveVelmoraHomeDir();
  if (!home) return std::unexpected(home.error());
  std::string dir = *home + "/locks";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("mkdir {}: {}", dir, ec.message());
  ::chmod(dir.c_str(), 0700);
  return dir + "/" + profile + ".lock";
}

Status WithInstallLock(const std::string& profile, const std::function<Status()>& op,
                       std::chrono::nanoseconds timeout) {
  auto path = installLockPath(profile);
  if (!path) return std::unexpected(path.error());
  auto release = state::AcquireFileLock(*path, timeout);
  if (!release) return std::unexpected(release.error());
  (void)state::ChownToSudoUser(std::filesystem::path(*path).parent_path().string());
  (void)state::ChownToSudoUser(*path);
  struct Guard {
    state::LockRelease& r;
    ~Guard() { r(); }
  } guard{*release};
  return op();
}

}  // namespace velmora::install
