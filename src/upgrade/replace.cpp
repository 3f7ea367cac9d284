/*
 * Replaces the running executable with one taken from a release archive, downloaded or local.
 * performUpgrade takes a lock, resolves the executable's real path and probes its directory;
 * control then goes to an install in place, with a backup, or to a fallback that extracts into a
 * private directory and prints the command to finish by hand. Both get the archive from
 * validateBeforeInstall, which returns it in memory, so the bytes unpacked are the ones a
 * provenance check saw. UpgradeEnv carries streams, limits, verifier and cancellation through the
 * steps. Early returns rely on destructors to close files, restore the backup or remove the
 * directory.
 */
#include "upgrade/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/text.h"
#include "host/http_client.h"
#include "state/output_file.h"
#include "state/staging.h"
#include "state/user_file.h"
#include "upgrade/archive.h"
#include "upgrade/release.h"
#include "upgrade/semver.h"
#include "upgrade/settings.h"
#include "upgrade/tuf.h"

namespace velmora::upgrade {

namespace fs = std::filesystem;

namespace {

Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::OsError(op, path, err);
}

// The variable as env gives it; an unset lookup sees no variable at all.
std::string lookup(const base::EnvLookup& env, const char* name) {
  return env ? env(name) : std::string();
}

// Only an absolute TMPDIR counts. An unset or relative one gives /tmp, since a relative path would
// depend on the working directory.
std::string tempDir(const base::EnvLookup& env) {
  std::string t = lookup(env, "TMPDIR");
  return t.starts_with('/') ? t : std::string("/tmp");
}

// "/usr/bin/velmora" gives "/usr/bin", "/velmora" gives "/" and a bare "velmora" gives ".", so the
// result is never empty.
std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Does not follow links, so a dangling link counts as existing. Any lstat failure, not just a
// missing file, counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The whole content of the open file fd, from its start.
Result<std::string> readWholeFile(int fd, const std::string& name) {
  std::string data;
  char buf[64 * 1024];
  while (true) {
    // Reads at an explicit offset, the number of bytes held so far, because the descriptor's own
    // offset may stand at the end after the file was written.
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoError("read", name, errno));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The message of an archive or bundle over its cap, downloaded or local.
Error overLimit(std::uint64_t maxBytes) {
  // The shift gives whole MiB, rounded down: 512 << 20 bytes reads 512.
  return Error(fmt::format("the download exceeds the limit of {} MiB", maxBytes >> 20));
}

// The whole content of a file the user named, read with the user's rights,
// at most maxBytes of it: a larger file fails at once, and an input that is
// larger or endless (a device, a pipe, a file that grows) once the bytes
// read pass the cap, before more is held.
Result<std::string> readLocalInput(const std::string& path, std::uint64_t maxBytes) {
  int fd = state::OpenUserFile(path, O_RDONLY);
  // OpenUserFile reports failure as a negated error number, hence -fd; the read loop below takes
  // its error from errno.
  if (fd < 0) return Fail(state::UserFileErrorText("open", path, -fd));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string data;
  struct stat st {};
  // The size is only a hint that saves reading and regrowing. A pipe or device skips this step,
  // and a file can still grow afterwards, so the loop checks the cap again.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A file already larger than the cap is not read at all.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return Fail(overLimit(maxBytes));
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = state::ReadUserFD(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return Fail(state::UserFileErrorText("read", path, errno));
    // Tested before the append, so data never holds more than maxBytes; an input of exactly
    // maxBytes passes.
    if (data.size() + static_cast<size_t>(n) > maxBytes) return Fail(overLimit(maxBytes));
    // With no size known, the first growth asks for 1 MiB and the next for 2 MiB, as far as the
    // cap allows. Each step has room for the chunk of at most 64 KiB just read.
    if (data.size() + static_cast<size_t>(n) > data.capacity()) {
      // Grown by doubling, never past the cap.
      data.reserve(std::min<size_t>(std::max<size_t>(data.capacity() * 2, 1 << 20), maxBytes));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A file staged beside dst, named for it where it has a name.
Result<state::StagedFile> stageBeside(const std::string& dst, std::string_view suffix,
                                      bool allowUnnamed) {
  // Staging in dst's own directory keeps the later rename within one file system, since rename
  // cannot cross into another. For "/usr/bin/velmora" and ".new-" the name starts with
  // ".velmora.new-".
  const std::string dir = dirName(dst);
  auto staged =
      state::StagedFile::Create(dir, "." + baseName(dst) + std::string(suffix), allowUnnamed, dst);
  if (!staged) {
    return Fail(Error(
        fmt::format("create temporary file for {} in {}: {}", dst, dir, staged.error().message())));
  }
  return staged;
}

// Lets env make a named step fail: an error from the hook stands in for the step, which is then
// not run. Without a hook the step goes ahead.
Status failAt(const UpgradeEnv& env, std::string_view step) {
  return env.fail_point ? env.fail_point(step) : Ok();
}

// Writes the new executable beside target and renames it over target, only
// once it is whole and runnable: its mode is set, never taken from a file an
// earlier run left, and checked.
Status installExecutable(const std::string& bytes, const UpgradeOutcome& outcome,
                         const std::string& target, const UpgradeEnv& env, bool allowUnnamed) {
  const bool local = !outcome.LocalSource.empty();
  // A local archive has separate texts for a failed extraction and a failed install; a download
  // reports both as a failed update.
  auto extractFailed = [&](const Error& e) {
    return WrapErr(local ? "failed to extract binary from tarball" : "failed to update binary", e);
  };
  auto installFailed = [&](const Error& e) {
    return WrapErr(local ? "failed to install new binary" : "failed to update binary", e);
  };
  auto staged = stageBeside(target, ".new-", allowUnnamed);
  if (!staged) return extractFailed(staged.error());
  if (Status st =
          UncompressAndWriteBinaryTo(bytes, outcome.AssetName, outcome.ExecutableName, staged->fd(),
                                     staged->Name(), env.max_executable_bytes);
      !st) {
    return extractFailed(st.error());
  }
  // Each step runs only if the one before succeeded, so runnable carries the first failure down to
  // the single check below.
  Status runnable = failAt(env, "chmod");
  if (runnable) runnable = staged->SetMode(0755);
  if (runnable) {
    struct stat st {};
    // Asks through the descriptor, as the staged file may have no name, and sees the mode the file
    // system really stored. All three execute bits are required: 0744 & 0111 is 0100, so 0744 is
    // refused.
    if (::fstat(staged->fd(), &st) != 0) {
      runnable = Fail(errnoError("stat", staged->Name(), errno));
    } else if ((st.st_mode & 0111) != 0111) {
      runnable = Failf("chmod {}: mode {:o} is not executable", staged->Name(), st.st_mode & 07777);
    }
  }
  if (!runnable) return installFailed(runnable.error());
  Status placed = failAt(env, "rename");
  // The first step here that changes target. A failure before it leaves the old executable in
  // place.
  if (placed) placed = staged->Commit(target);
  if (!placed) return installFailed(placed.error());
  return Ok();
}

// A fresh directory only this user can enter, removed with its contents when
// the value goes.
class PrivateDir {
 public:
  static Result<PrivateDir> Make(const base::EnvLookup& env, std::string_view prefix) {
    std::string tmpl = tempDir(env) + "/" + std::string(prefix) + "XXXXXX";
    // mkdtemp creates the directory with mode 0700 and writes the chosen name into tmpl, so tmpl
    // holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(errnoError("mkdtemp", tmpl, errno));
    return PrivateDir(tmpl);
  }
  // The source is cleared explicitly, as a moved-from string need not be empty; otherwise its
  // destructor could remove the directory the new owner still uses.
  PrivateDir(PrivateDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    if (!path_.empty()) {
      std::error_code ec;
      // The error code overload keeps a failed removal from throwing out of the destructor; the
      // error is dropped.
      fs::remove_all(path_, ec);
    }
  }
  const std::string& path() const { return path_; }
  // Keeps the directory and what is in it.
  void Keep() { path_.clear(); }

 private:
  explicit PrivateDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The path the executable was started by: the command line's first word,
// found on the search path when it names no directory, as long as it leads
// to the running executable; else the running executable itself.
Result<std::string> invokedExecutablePath(const base::EnvLookup& env) {
  std::error_code ec;
  // The kernel's link to the running image. Its path has links already resolved, so it can be
  // compared with canonical paths below.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error(fmt::format("readlink /proc/self/exe: {}", ec.message())));
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  // Arguments in cmdline are separated by NUL bytes, so this stops after the first. If the file
  // cannot be read, argv0 stays empty and the result is self.
  std::getline(cmdline, argv0, '\0');
  std::vector<fs::path> candidates;
  if (argv0.find('/') != std::string::npos) {
    candidates.push_back(fs::absolute(argv0, ec));
  } else if (!argv0.empty()) {
    std::stringstream dirs(lookup(env, "PATH"));
    for (std::string dir; std::getline(dirs, dir, ':');) {
      // An empty element of PATH stands for the current directory, as in a shell.
      if (dir.empty()) dir = ".";
      fs::path p = fs::absolute(fs::path(dir) / argv0, ec);
      if (::access(p.c_str(), X_OK) == 0) {
        candidates.push_back(p);
        // Only the first executable match is considered, as a shell would run that one. If it
        // turns out to be another program, the search does not go on and self is returned.
        break;
      }
    }
  }
  for (const auto& c : candidates) {
    fs::path resolved = fs::canonical(c, ec);
    // The first word is whatever the starting program passed, so it counts only if it resolves to
    // self. The unresolved path is returned: for a link /usr/local/bin/velmora to
    // /opt/velmora/velmora that is the link, which lets performUpgrade notice it.
    if (!ec && resolved == self) return c.lexically_normal().string();
  }
  return self.string();
}

// Puts the backup back over the target when the upgrade ends any other way
// than Done: a failure, or memory that ran out on the way.
class BackupRestorer {
 public:
  // Keeps references, so both strings must outlive this object.
  BackupRestorer(const std::string& target, const std::string& backup)
      : target_(target), backup_(backup) {}
  BackupRestorer(const BackupRestorer&) = delete;
  BackupRestorer& operator=(const BackupRestorer&) = delete;
  ~BackupRestorer() {
    // A rename, not a copy: once the old executable is put back, the backup file is gone. The
    // result is ignored, as a destructor has no way to report it.
    if (!done_ && exists(backup_)) (void)::rename(backup_.c_str(), target_.c_str());
  }
  void Done() { done_ = true; }

 private:
  const std::string& target_;
  const std::string& backup_;
  bool done_ = false;
};

Status performInPlaceUpgrade(const std::string& target, const std::string& reported,
                             bool throughLink, const UpgradeOutcome& outcome,
                             const UpgradeEnv& env) {
  std::ostream& out = *env.out;
  const std::string backup = target + ".bak";
  const bool local = !outcome.LocalSource.empty();
  const bool unnamed = state::UnnamedStagingAllowed(env.lookup_env);

  // What earlier upgrades that died left beside the executable goes first,
  // whichever step this one ends at.
  for (const char* step : {".new-", ".bak-"}) {
    // Removes leftovers of both stagings. For target "velmora", installExecutable uses the prefix
    // ".velmora.new-"; copyFile stages "velmora.bak" with the suffix "-", which gives
    // ".velmora.bak-". The caller holds the upgrade lock meanwhile.
    state::SweepStaleStagingFiles(dirName(target), "." + baseName(target) + step);
  }
  out << fmt::format("Creating backup: {}\n", backup);
  out.flush();
  if (Status st = copyFile(target, backup, unnamed); !st)
    return WrapErr("failed to create backup", st.error());
  // Made only after the copy succeeded, so a failed backup never moves an older .bak over the
  // target.
  BackupRestorer restorer(target, backup);

  if (local) {
    out << fmt::format("Installing from local tarball: {}\n", outcome.LocalSource);
  } else {
    out << fmt::format("Downloading and installing {}...\n",
                       outcome.Latest ? formatVersionForDisplay(*outcome.Latest) : outcome.Tag);
  }
  out.flush();

  // Download and checks finish before target is touched; a failure here returns through restorer.
  auto bytes = validateBeforeInstall(outcome, env);
  if (!bytes) return std::unexpected(bytes.error());
  if (Status st = installExecutable(*bytes, outcome, target, env, unnamed); !st) return st;
  // Called as soon as the new executable is in place, so nothing that happens while the remaining
  // messages are written can bring the old one back.
  restorer.Done();

  if (throughLink) {
    if (::unlink(reported.c_str()) != 0 || ::symlink(target.c_str(), reported.c_str()) != 0) {
      out << fmt::format("Warning: failed to recreate symlink {} -> {}: {}\n", reported, target,
                         base::ErrnoText(errno));
      out << "You may need to manually recreate the symlink.\n";
    } else {
      out << fmt::format("Recreated symlink: {} -> {}\n", reported, target);
    }
  }
  out << fmt::format("Backup preserved at: {}\n", backup);
  out.flush();
  return Ok();
}

Status performFallbackDownload(const std::string& reported, const UpgradeOutcome& outcome,
                               const UpgradeEnv& env) {
  std::ostream& out = *env.out;
  // Never a predictable name in a shared directory: a fresh private one.
  auto dir = PrivateDir::Make(env.lookup_env, "velmora-upgrade-");
  if (!dir) return WrapErr("failed to extract binary to fallback path", dir.error());
  const std::string staged = dir->path() + "/" + outcome.ExecutableName;
  out << fmt::format("Current binary location is not writable. Extracting to: {}\n", staged);
  out.flush();

  auto bytes = validateBeforeInstall(outcome, env);
  if (!bytes) return std::unexpected(bytes.error());
  // kExclusive demands that the file does not exist yet, which holds in a directory just made. An
  // error return from here or above removes that directory with anything written to it.
  if (Status st =
          UncompressAndWriteBinary(*bytes, outcome.AssetName, outcome.ExecutableName, staged,
                                   CreateMode::kExclusive, env.max_executable_bytes);
      !st) {
    return WrapErr("failed to extract binary to fallback path", st.error());
  }
  // Only a complete extraction is kept. Without this call the directory would vanish on return,
  // and the command printed below would name a missing file.
  dir->Keep();
  out << "\nUpgrade staged successfully!\n";
  out << "To complete the upgrade:\n";
  out << fmt::format("  sudo mv {} {}\n", base::ShellHintValue(staged),
                     base::ShellHintValue(reported));
  out.flush();
  return Ok();
}

#if VELMORA_TEST_SEAMS
// Test builds only: a verifier that waits before each attempt, so that a
// test can signal the upgrade while the provenance is being checked.
class DelayedVerifier : public ProvenanceVerifier {
 public:
  DelayedVerifier(std::shared_ptr<const ProvenanceVerifier> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  Result<std::shared_ptr<const ParsedBundle>> ParseBundle(
      std::string_view bundleJSON) const override {
    return inner_->ParseBundle(bundleJSON);
  }
  Result<VerifiedProvenance> Verify(VerifierMode mode, std::string_view artifact,
                                    const ParsedBundle& bundle, std::string_view trustedRootJSON,
                                    const ProvenanceIdentity& identity,
                                    std::chrono::steady_clock::time_point deadline) const override {
    std::this_thread::sleep_for(delay_);
    // The deadline is a fixed point in time and is passed on unchanged, so the sleep uses up part
    // of the time the inner verifier has.
    return inner_->Verify(mode, artifact, bundle, trustedRootJSON, identity, deadline);
  }

 private:
  std::shared_ptr<const ProvenanceVerifier> inner_;
  std::chrono::milliseconds delay_;
};
#endif

}  // namespace

// Takes the first absolute choice: XDG_CACHE_HOME=/c gives "/c/velmora", else HOME=/h gives
// "/h/.cache/velmora". Empty and relative values are passed over.
std::string UpgradeLockDir(const base::EnvLookup& env) {
  if (std::string xdg = lookup(env, "XDG_CACHE_HOME"); xdg.starts_with('/')) {
    return xdg + "/velmora";
  }
  if (std::string home = lookup(env, "HOME"); home.starts_with('/')) {
    return home + "/.cache/velmora";
  }
  return tempDir(env) + "/velmora";
}

Result<UpgradeEnv> DefaultUpgradeEnv(std::ostream& out, std::ostream& err,
                                     std::shared_ptr<const ProvenanceVerifier> verifier,
                                     base::EnvLookup lookupEnv) {
  auto settings = LoadUpgradeSettings(lookupEnv);
  if (!settings) return std::unexpected(settings.error());
  UpgradeEnv env;
  // The streams are kept by address, so out and err must outlive the returned environment.
  env.out = &out;
  env.err = &err;
  env.executable_path = [lookupEnv] { return invokedExecutablePath(lookupEnv); };
  env.lock_dir = UpgradeLockDir(lookupEnv);
  env.validator = VelmoraValidator{
      .CertificateIdentityRegex = settings->certificate_identity_regex,
      .WorkflowRepository = settings->workflow_repository,
      .WorkflowName = settings->workflow_name,
      .VerifyTimeout = std::chrono::nanoseconds(0),
      .certificateIssuer = settings->certificate_issuer,
      .builderIDPrefix = settings->builder_id_prefix,
  };
#if VELMORA_TEST_SEAMS
  // A null verifier is left null: the wrapper calls its inner verifier without checking it.
  if (settings->verify_delay && verifier) {
    verifier = std::make_shared<DelayedVerifier>(std::move(verifier), *settings->verify_delay);
  }
#endif
  env.validate.verifier = std::move(verifier);
  env.validate.err = &err;
  // Settings and lookup are captured by value, because the callback runs after this function's
  // locals are gone.
  env.validate.fetch_trusted_root = [s = *settings, lookupEnv](const net::Context& ctx) {
    return FetchTrustedRoot(s, lookupEnv, ctx);
  };
  // Moved only now: the lock directory and both callbacks above needed lookupEnv first.
  env.lookup_env = std::move(lookupEnv);
  // A cap that is not set leaves the default already in env.
  if (settings->max_executable_bytes) env.max_executable_bytes = *settings->max_executable_bytes;
  if (settings->max_archive_bytes) env.max_archive_bytes = *settings->max_archive_bytes;
  return env;
}

UpgradeLock::~UpgradeLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<UpgradeLock> UpgradeLock::Acquire(const std::string& path) {
  // The file itself stays behind after an upgrade; holding it locked is what excludes others.
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which would hold
  // the lock beyond this process.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  // LOCK_NB makes a second upgrade fail at once instead of waiting. The kernel drops the lock when
  // its holder ends, so a file left by a dead process does not block the next one.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return Failf("lock file already exists: {} (held by another upgrade)", path);
    return Fail(errnoError("flock", path, e));
  }
  return UpgradeLock(fd);
}

Result<bool> isDirectoryWritable(const std::string& dir) {
  std::string tmpl = dir + "/.velmora-write-test-XXXXXX";
  // Creating a real file answers for read-only mounts and access lists too, which the mode bits
  // alone do not show.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    int e = errno;
    // These three mean "not writable" and lead to the fallback. Others, such as a full disk or a
    // missing directory, are returned as errors.
    if (e == EACCES || e == EPERM || e == EROFS) return false;
    return Fail(errnoError("open", tmpl, e));
  }
  ::close(fd);
  ::unlink(tmpl.c_str());
  return true;
}

Status copyFile(const std::string& src, const std::string& dst, bool allowUnnamed) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(errnoError("open", src, errno));
  struct InputCloser {
    int fd;
    ~InputCloser() { ::close(fd); }
  } closeIn{in};
  struct stat st;
  // Taken from the open descriptor, so the mode belongs to the very file being copied.
  if (::fstat(in, &st) != 0) return Fail(errnoError("stat", src, errno));
  // Staged under a fresh name and renamed over dst: whatever was at dst (a
  // file of another mode, a link) is replaced, never written through.
  auto out = stageBeside(dst, "-", allowUnnamed);
  if (!out) return std::unexpected(out.error());
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoError("read", src, errno));
    if (n == 0) break;
    // A write may take fewer bytes than asked: if 40000 of 65536 go out, the next call starts at
    // 40000 with 25536 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out->fd(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(errnoError("write", out->Name(), errno));
      off += w;
    }
  }
  // Follows the last write because writing can clear the set-user-ID and set-group-ID bits, which
  // the 07777 mask copies as well.
  VELMORA_TRY(out->SetMode(st.st_mode & 07777));
  return out->Commit(dst);
}

Result<std::string> downloadWithContext(const std::atomic<bool>* cancel, const std::string& url,
                                        std::uint64_t maxBytes, const base::EnvLookup& env,
                                        const net::Context& ctx) {
  if (Status st = CheckServiceAddress(url); !st) return std::unexpected(st.error());
  // A private file that has no name at all where the file system offers
  // that, so nothing of it is left whatever ends the process.
  const std::string dir = tempDir(env);
  auto file = state::StagedFile::Create(dir, "velmora-download-", state::UnnamedStagingAllowed(env),
                                        fmt::format("temporary file in {}", dir));
  if (!file) {
    return Fail(Error(fmt::format("create temporary file in {}: {}", dir, file.error().message())));
  }
  VELMORA_TRY(file->SetMode(0600));
  const int fd = file->fd();
  host::HashingFileSink sink(fd);
  host::HttpRequest req;
  req.url = url;
  req.use_proxy = true;
  req.env = env;
  req.max_body_bytes = maxBytes;
  req.cancel = cancel;
  req.ctx = ctx;
  auto resp = host::PerformHttpRequest(req, &sink);
  // Kept at once, before later calls change errno, but reported only after the transfer and status
  // errors, which say more about what went wrong.
  const int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  if (!resp) {
    // Gives a download over its cap the same message as a local file over its cap.
    if (resp.error().Is(host::kHttpBodyTooLarge)) return Fail(overLimit(maxBytes));
    return std::unexpected(resp.error());
  }
  // The body of an error page has gone into the file as well, so the status must be checked before
  // anything is read back.
  if (resp->status != 200) return Failf("HTTP {}", resp->status);
  if (syncErr != 0) return Fail(errnoError("sync", file->Name(), syncErr));
  auto data = readWholeFile(fd, file->Name());
  if (!data) return std::unexpected(data.error());
  // What is read back is what arrived.
  if (host::Sha256Hex(*data) != sink.HexDigest()) {
    return Fail("the downloaded file changed on disk before it was read back");
  }
  return data;
}

Result<std::string> validateBeforeInstall(const UpgradeOutcome& outcome, const UpgradeEnv& env) {
  std::ostream& out = *env.out;
  // Takes its strings by value: callers pass a copy of the archive, which they still have to
  // return, and move the bundle, which they no longer need.
  auto validate = [&](std::string archive, std::string bundle, std::optional<Version> release) {
    return env.validator.Validate(outcome.AssetName, std::move(archive), std::move(bundle),
                                  env.validate,
                                  ValidateRequest{.release = std::move(release), .ctx = env.ctx});
  };
  if (!outcome.LocalSource.empty()) {
    auto archive = readLocalInput(outcome.LocalSource, env.max_archive_bytes);
    if (!archive) {
      return WrapErr(fmt::format("failed to read local tarball {}", outcome.LocalSource),
                     archive.error());
    }
    // Without a bundle the archive is returned unverified, and the output says so.
    if (outcome.LocalBundle.empty()) {
      out << fmt::format("Using local tarball ({} bytes); skipping SLSA provenance verification.\n",
                         archive->size());
      out.flush();
      return archive;
    }
    auto bundle = readLocalInput(outcome.LocalBundle, kMaxBundleBytes);
    if (!bundle) {
      return WrapErr(fmt::format("failed to read local provenance bundle {}", outcome.LocalBundle),
                     bundle.error());
    }
    out << fmt::format("Verifying SLSA provenance of local tarball ({} bytes) against {}...\n",
                       archive->size(), outcome.LocalBundle);
    out.flush();
    // The user chose this archive: its ref is shown, not compared with a
    // release version.
    auto verified = validate(*archive, std::move(*bundle), std::nullopt);
    if (!verified) {
      return WrapErr("SLSA provenance verification failed for local tarball", verified.error());
    }
    out << "✓ SLSA provenance verified\n";
    // The ref is text from outside the program and goes to the terminal, so its control characters
    // are escaped first.
    out << fmt::format("Provenance ref: {}\n", verified->source_ref
                                                   ? base::EscapeControls(*verified->source_ref)
                                                   : std::string("(none)"));
    out.flush();
    return archive;
  }

  // A download is bound to the version the release check found.
  if (!outcome.Latest) return Fail("no release version to check the provenance against");
  // For the base "<service>/tag/latest" on Linux this is
  // "<service>/tag/latest/velmora-linux-amd64.tar.gz"; the bundle lies at the same address with
  // ".build.slsa" added.
  std::string archiveURL = outcome.BaseURL + "/" + outcome.AssetName;
  auto archive =
      downloadWithContext(env.cancel, archiveURL, env.max_archive_bytes, env.lookup_env, env.ctx);
  if (!archive) return WrapErr("failed to download binary for validation", archive.error());
  auto bundle = downloadWithContext(env.cancel, archiveURL + ".build.slsa", kMaxBundleBytes,
                                    env.lookup_env, env.ctx);
  if (!bundle) return WrapErr("failed to download provenance bundle", bundle.error());
  out << "Verifying SLSA provenance...\n";
  out.flush();
  if (auto verified = validate(*archive, std::move(*bundle), outcome.Latest); !verified) {
    return WrapErr("SLSA provenance verification failed", verified.error());
  }
  out << "✓ SLSA provenance verified\n";
  out.flush();
  return archive;
}

// Takes env by value, so the default streams filled in here do not reach the caller's copy.
Status performUpgrade(const UpgradeOutcome& outcome, UpgradeEnv env) {
  // The process's one signal watch cancels env.ctx at the first signal (the
  // downloads end at once) and ends the process at the second.
  if (env.out == nullptr) env.out = &std::cout;
  if (env.err == nullptr) env.err = &std::cerr;

  std::error_code ec;
  fs::create_directories(env.lock_dir, ec);
  if (ec) {
    return WrapErr("failed to create lock directory",
                   Error(fmt::format("mkdir {}: {}", env.lock_dir, ec.message())));
  }
  ::chmod(env.lock_dir.c_str(), 0755);
  // Held by this local until the function returns, so it covers whichever install path is taken
  // below.
  auto lock = UpgradeLock::Acquire(env.lock_dir + "/upgrade.lock");
  if (!lock) return WrapErr("another upgrade is already in progress", lock.error());

  auto reported = env.executable_path();
  if (!reported) return WrapErr("failed to get executable path", reported.error());
  char resolved[PATH_MAX];
  // Links are resolved so that the later rename replaces the real file and not a link to it. The
  // unresolved path is kept for the messages and for the link.
  if (::realpath(reported->c_str(), resolved) == nullptr) {
    return WrapErr("failed to resolve symlinks", errnoError("realpath", *reported, errno));
  }
  const std::string target = resolved;

  auto writable = isDirectoryWritable(dirName(target));
  if (!writable) {
    return WrapErr("failed to check directory permissions (try with sudo)", writable.error());
  }
  // The directory decides, not the file's own mode, because the install renames a new file into
  // place.
  if (*writable) return performInPlaceUpgrade(target, *reported, *reported != target, outcome, env);
  return performFallbackDownload(*reported, outcome, env);
}

}  // namespace velmora::upgrade
