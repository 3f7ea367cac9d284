/*
 * Deletes an install directory and the empty directories around it, refusing a path that does not
 * have the installer's layout. step_RemoveInstallDir::Run checks the layout, then tries a plain rm
 * as the current user; a permission error leads on to elevated rights or, where those are not
 * available, a root helper container, and both need checkPrivilegedRemovalBase and
 * ValidateRemovablePath to pass first. Once the directory is gone, removeEmptyScaffolding climbs
 * towards the home directory. The later checks rely on the path returned by checkInstallDirLayout,
 * so that call has to come first.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "base/os_error.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/logger.h"
#include "host/process.h"
#include "host/runner.h"
#include "install/cos.h"
#include "install/image_interfaces.h"
#include "install/manager.h"
#include "install/step.h"
#include "net/context.h"
#include "state/files.h"

namespace velmora::install {

namespace fs = std::filesystem;

Result<std::string> checkInstallDirLayout(const std::string& dir, const std::string& profile) {
  auto refuse = [&](const std::string& why) {
    return Failf("refusing to remove install directory {}: {}", dir, why);
  };
  fs::path p(dir);
  if (!p.is_absolute()) return refuse("not an absolute path");
  p = p.lexically_normal();
  // Normalising works on the text alone and turns /a/x/../b/ into /a/b/. The trailing slash leaves
  // an empty filename, so stepping up once gives /a/b.
  if (p.has_filename() == false) p = p.parent_path();
  fs::path walked = "/";
  // Looks at one prefix at a time: /srv, then /srv/velmora, and so on. lstat reports a link
  // itself, where stat would follow it and hide it.
  for (const auto& part : p.relative_path()) {
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) break;  // the rest does not exist
    if (S_ISLNK(st.st_mode)) return refuse(walked.string() + " is a symbolic link");
  }
  // Compared from the end inwards: for profile dev, /srv/v/installs/local-docker/dev passes, while
  // /installs/local-docker/dev does not, because its base would be the root directory.
  if (p.filename() != profile || p.parent_path().filename() != "local-docker" ||
      p.parent_path().parent_path().filename() != "installs" ||
      p.parent_path().parent_path().parent_path() == p.root_path()) {
    return refuse("unexpected install layout " + base::Quote(p.string()) +
                  " (expected <dir>/installs/local-docker/" + profile + ")");
  }
  return p.string();
}

Status checkPrivilegedRemovalBase(const std::string& dir, const base::EnvLookup& env) {
  // dir has passed checkInstallDirLayout: resolved, and <base>/installs/local-docker/<profile>.
  const fs::path base = fs::path(dir).parent_path().parent_path().parent_path();
  // realpath allocates its result, so it is copied and freed here; a path that cannot be resolved
  // gives nullopt.
  auto real = [](const std::string& p) -> std::optional<std::string> {
    char* r = ::realpath(p.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
  };
  auto actual = real(base.string());
  // Homes that cannot be resolved are left off the list. With an empty list, or a base that does
  // not resolve itself, nothing matches and the removal is refused.
  std::vector<std::string> allowed;
  if (auto home = state::ResolveVelmoraHomeDir(env); home) {
    if (auto h = real(*home)) allowed.push_back(*h);
  }
  if (auto cos = real(kCOSVelmoraDir)) allowed.push_back(*cos);
  if (actual && std::find(allowed.begin(), allowed.end(), *actual) != allowed.end()) return Ok();
  return Failf(
      "refusing to remove install directory {} with elevated privileges: {} is not the Velmora "
      "home directory",
      dir, base.string());
}

namespace {

// The path in its shortest lexical form, without a trailing separator.
fs::path cleanPath(const std::string& path) {
  // For example, /a/./b/ becomes /a/b. The size test below keeps the root path from shrinking to
  // an empty string.
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

Status ValidateRemovablePath(const std::string& path) {
  fs::path clean = cleanPath(path);
  std::string s = clean.string();
  std::string last = clean.filename().string();
  if (path.empty() || !clean.is_absolute() || s == "/" || last == "." || last == ".." ||
      last.empty()) {
    return Failf("refusing to remove unsafe path: {}", base::Quote(path));
  }
  // The parent of / is / again, so /data is refused because both sides are /, while /data/x
  // compares /data with / and passes.
  if (clean.parent_path() == clean.parent_path().parent_path()) {
    return Failf("refusing to remove top-level path: {}", base::Quote(path));
  }
  return Ok();
}

namespace {

std::vector<std::string> rmArgs(const std::string& target) {
  // The bare -- ends the options, so a target starting with a dash stays a path; --one-file-system
  // makes rm skip directories on other file systems.
  return {"-rf", "--one-file-system", "--", target};
}

Status removeWithImage(host::Executor& ex, const std::string& parent, const std::string& base,
                       const std::string& image, Logger* log) {
  // The parent is mounted, not the target, since a container cannot remove its own mount point:
  // /srv/v/dev becomes -v /srv/v:/target and rm /target/dev. The entrypoint is replaced so that rm
  // runs instead of the image's own program, and user 0 is there to delete files of other owners.
  std::vector<std::string> args{"run",          "--rm", "--user", "0", "-v", parent + ":/target",
                                "--entrypoint", "rm",   image};
  // Not every image's rm knows --one-file-system (busybox does not): the
  // caller has made sure nothing is mounted below the target instead.
  for (const char* a : {"-rf", "--"}) args.push_back(a);
  args.push_back("/target/" + base);
  return ex.Run(log, "docker", args).status;
}

// rm as the current user. Its permission error is recognised by its text, so
// it runs in the C locale: a translated rm words it otherwise.
host::CombinedOutput removeAsUser(host::Executor& ex, Logger& log, const std::string& dir) {
  std::vector<std::string> args{"LC_ALL=C", "rm"};
  for (auto& a : rmArgs(dir)) args.push_back(a);
  return ex.Run(&log, "env", args);
}

}  // namespace

Status RemovePathViaContainer(host::Executor& ex, const std::string& path, const std::string& image,
                              Logger* log) {
  VELMORA_TRY(ValidateRemovablePath(path));
  fs::path clean = cleanPath(path);
  std::string parent = clean.parent_path().string(), base = clean.filename().string();
  // The removal stays on the target's file system, as on the other routes.
  auto mounts = mountPointsBelow(clean.string());
  // A mount table that cannot be read stops the removal, since the container's rm could otherwise
  // cross into whatever is mounted below.
  if (!mounts) return std::unexpected(mounts.error());
  if (!mounts->empty()) {
    return Failf("refusing to remove {} through a helper container: {} is mounted below it",
                 base::Quote(path), base::Quote(mounts->front()));
  }
  if (!image.empty()) {
    auto st = removeWithImage(ex, parent, base, image, log);
    if (st) return Ok();
    // 127: the image has no rm; any other failure (daemon, mount) is final.
    if (host::ExitCode(st.error()) != 127) {
      return WrapErr("helper cleanup container failed (image " + base::Quote(image) + ")",
                     st.error());
    }
  }
  // Runs when no image was given or the given one exited with 127; a failure here is final.
  auto st = removeWithImage(ex, parent, base, kHelperFallbackImage, log);
  if (!st) {
    return WrapErr(
        "helper cleanup container failed (image " + base::Quote(kHelperFallbackImage) + ")",
        st.error());
  }
  return Ok();
}

bool isDefaultVelmoraHome(const std::string& dir, const base::EnvLookup& env) {
  auto home = state::ResolveVelmoraHomeDir(env);
  // In doubt the answer is true, because removeEmptyScaffolding then leaves the directory in
  // place.
  if (!home) return true;
  std::error_code e1, e2;
  auto a = fs::absolute(*home, e1), b = fs::absolute(dir, e2);
  if (e1 || e2) return true;
  auto clean = [](fs::path p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
  };
  return clean(a) == clean(b);
}

bool tryRemoveEmptyDir(const std::string& dir, Logger& log) {
  // rmdir refuses a directory that still has entries, so files of other installs stay. One that is
  // already gone counts as removed, and the climb goes on.
  if (::rmdir(dir.c_str()) == 0) {
    log.Info("Removed empty install scaffolding: {}", dir);
    return true;
  }
  if (errno == ENOENT) return true;
  log.Info("Leaving {} in place (not empty or not removable): {}", dir, base::ErrnoText(errno));
  return false;
}

void removeEmptyScaffolding(const std::string& installDir, Logger& log,
                            const base::EnvLookup& env) {
  fs::path localDocker = fs::path(installDir).parent_path();
  // Each level must carry the expected name and be gone before the next is tried: with a second
  // profile left in local-docker, rmdir fails there, and installs and the home stay.
  if (localDocker.filename() != "local-docker" || !tryRemoveEmptyDir(localDocker, log)) return;
  fs::path installs = localDocker.parent_path();
  if (installs.filename() != "installs" || !tryRemoveEmptyDir(installs, log)) return;
  fs::path home = installs.parent_path();
  if (isDefaultVelmoraHome(home, env)) {
    log.Info("Leaving Velmora home directory in place: {}", home.string());
  } else {
    tryRemoveEmptyDir(home, log);
  }
}

Status step_RemoveInstallDir::Run(Logger& log) {
  auto ex = host::ExecutorOrDefault(ex_, false, env_, net::Context());
  log.Info("Removing install directory {}...", InstallDir);
  // Every route removes the resolved path, and only one the installer made.
  auto resolved = checkInstallDirLayout(InstallDir, ProfileName);
  if (!resolved) {
    log.Error("Failed to remove install directory: {}", resolved.error().message());
    return WrapErr("failed to remove install directory " + InstallDir, resolved.error());
  }
  const std::string& dir = *resolved;
  // Root's own rm is a privileged removal too.
  if (state::RunningAsRootForSudoCaller()) {
    if (auto st = checkPrivilegedRemovalBase(dir, env_); !st) {
      log.Error("Refusing to remove install directory with elevated privileges: {}",
                st.error().message());
      return WrapErr("cannot remove install directory " + InstallDir + " with elevated privileges",
                     st.error());
    }
  }
  auto plain = removeAsUser(*ex, log, dir);
  Status err = plain.status;
  // Only a failure whose output names a permission error opens the privileged routes; any other
  // goes straight to the final error.
  bool denied = !plain.status && plain.output.find("Permission denied") != std::string::npos;
  if (denied && (ex->CanEscalate() || !Image.empty())) {
    // Privileges only ever remove a directory of the installer's own layout.
    if (auto st = checkPrivilegedRemovalBase(dir, env_); !st) {
      log.Error("Refusing to remove install directory with elevated privileges: {}",
                st.error().message());
      return WrapErr("cannot remove install directory " + InstallDir + " with elevated privileges",
                     st.error());
    }
  }
  if (denied) {
    // Escalation is preferred over the container. With neither available, err still holds the
    // plain rm's failure and is reported below.
    if (ex->CanEscalate()) {
      if (auto st = ValidateRemovablePath(dir); !st) {
        log.Error("Refusing to remove install directory with elevated privileges: {}",
                  st.error().message());
        return WrapErr(
            "cannot remove install directory " + InstallDir + " with elevated privileges",
            st.error());
      }
      log.Info("Data is owned by a container UID; removing it with elevated privileges...");
      if (auto st = ex->RunPrivilegedQuiet(&log, "rm", rmArgs(dir)); !st) {
        log.Error("Failed to remove install directory with elevated privileges: {}",
                  st.error().message());
        return WrapErr(
            "failed to remove install directory " + InstallDir + " with elevated privileges",
            st.error());
      }
      err = Ok();
    } else if (!Image.empty()) {
      log.Info("Data is owned by a container UID; removing it via a rootless helper container...");
      if (auto st = RemovePathViaContainer(*ex, dir, Image, &log); !st) {
        log.Error("Failed to remove install directory via helper container: {}",
                  st.error().message());
        return WrapErr("failed to remove install directory " + InstallDir + " via helper container",
                       st.error());
      }
      // Run again as the user to confirm the result: rm -rf succeeds on a path that no longer
      // exists and fails if something is left that it cannot delete.
      err = removeAsUser(*ex, log, dir).status;
    }
  }
  if (!err) {
    log.Error("Failed to remove install directory: {}", err.error().message());
    return WrapErr("failed to remove install directory " + InstallDir, err.error());
  }
  log.Success("Install directory removed: {}", InstallDir);
  // The outcome of this tidying does not change the step's result, as the install directory itself
  // is already gone.
  removeEmptyScaffolding(dir, log, env_);
  return Ok();
}

}  // namespace velmora::install
