// Replacement of the running executable: the upgrade lock, backup, verified
// archive, staged file renamed over the target, restoration of the backup on
// any failure, and staging in a private directory when the executable's
// directory is not writable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/environ.h"
#include "base/error.h"
#include "net/context.h"
#include "upgrade/archive.h"
#include "upgrade/validate.h"

namespace velmora::upgrade {

struct UpgradeOutcome;

// Largest release archive and bundle accepted from the release service.
inline constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxBundleBytes = 16ull << 20;

// Everything performUpgrade reaches outside itself.
struct UpgradeEnv {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The path the system gives for the running executable.
  std::function<Result<std::string>()> executable_path;
  // Directory holding the upgrade lock ("<cache>/velmora").
  std::string lock_dir;
  // The release validator and what it needs.
  VelmoraValidator validator;
  ValidateEnv validate;
  // Raised by the caller to stop the downloads; they also end when ctx, the
  // command's context, is cancelled (the first signal).
  const std::atomic<bool>* cancel = nullptr;
  // Largest executable taken from the archive, and largest archive.
  std::uint64_t max_executable_bytes = kMaxExecutableBytes;
  std::uint64_t max_archive_bytes = kMaxArchiveBytes;
  net::Context ctx;
  // The variables the upgrade reads (TMPDIR for its private directories and
  // downloads, the staging seam); an unset lookup sees none.
  base::EnvLookup lookup_env;
  // Asked before the new executable is made runnable ("chmod") and renamed
  // over the old one ("rename"); an error makes that step fail (tests).
  std::function<Status(std::string_view step)> fail_point;
};

// The production environment for the streams given: the executable as
// invoked, the user's cache directory, the built-in validator settings, the
// TUF trust root and the caller's provenance verifier; the variables (PATH,
// the cache and temporary directories, the test seams) are read through
// lookupEnv.
Result<UpgradeEnv> DefaultUpgradeEnv(std::ostream& out, std::ostream& err,
                                     std::shared_ptr<const ProvenanceVerifier> verifier,
                                     base::EnvLookup lookupEnv);

// The user's cache directory as env gives it, joined with "velmora" (the
// temporary directory when the user has none).
std::string UpgradeLockDir(const base::EnvLookup& env);

Status performUpgrade(const UpgradeOutcome& outcome, UpgradeEnv env);

Result<bool> isDirectoryWritable(const std::string& dir);

// Holds the upgrade lock (an flock on <dir>/upgrade.lock) until destroyed.
class UpgradeLock {
 public:
  static Result<UpgradeLock> Acquire(const std::string& path);
  UpgradeLock(UpgradeLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UpgradeLock& operator=(UpgradeLock&&) = delete;
  ~UpgradeLock();

 private:
  explicit UpgradeLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads or downloads the archive and its bundle and has them verified; the
// bytes returned are the ones that were verified.
Result<std::string> validateBeforeInstall(const UpgradeOutcome& outcome, const UpgradeEnv& env);

// GET of the address into a private temporary file (hashed as it arrives),
// at most maxBytes; any status but 200 fails with "HTTP <status>". The
// temporary directory is the one env gives (TMPDIR).
Result<std::string> downloadWithContext(const std::atomic<bool>* cancel, const std::string& url,
                                        std::uint64_t maxBytes, const base::EnvLookup& env,
                                        const net::Context& ctx);

// Copies src to dst with src's mode, through a file staged beside dst (see
// state::StagedFile) that replaces whatever dst is.
Status copyFile(const std::string& src, const std::string& dst, bool allowUnnamed = true);

}  // namespace velmora::upgrade
