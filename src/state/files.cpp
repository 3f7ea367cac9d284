#include "state/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/text.h"
#include "state/output_file.h"
#include "state/platform.h"

namespace velmora::state {

AtomicWriteFailPointFunc atomicWriteFailPoint;

namespace {

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A decimal integer with an optional sign, as the sudo variables carry them.
Result<int64_t> parseInt(std::string_view s) {
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return Failf("parsing {}: invalid syntax", base::Quote(s));
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    if (c < '0' || c > '9') return Failf("parsing {}: invalid syntax", base::Quote(s));
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (limit - digit) / 10) overflow = true;
    if (!overflow) v = v * 10 + digit;
  }
  if (overflow) return Failf("parsing {}: value out of range", base::Quote(s));
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool atoiOK(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  auto v = parseInt(s);
  if (!v) return false;
  out = *v;
  return true;
}

// The first line of the text, trimmed, split at every ":".
std::vector<std::string> firstFields(std::string_view out) {
  std::string_view line = base::TrimSpace(out);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  return base::Split(line, ":");
}

std::optional<std::string> parsePasswdHome(std::string_view out) {
  auto fields = firstFields(out);
  if (fields.size() < 7) return std::nullopt;
  const std::string& home = fields[fields.size() - 2];
  if (home.empty()) return std::nullopt;
  return home;
}

std::optional<std::string> getentHome(const std::string& key) {
  auto out = platform::RunCaptureStdout({"getent", "passwd", key});
  if (!out) return std::nullopt;
  return parsePasswdHome(*out);
}

std::optional<std::string> resolveSudoUserHome() {
  std::string sudoUser = getenvString("SUDO_USER");
  if (!sudoUser.empty()) {
    if (auto pw = platform::LookupUserByName(sudoUser)) return pw->home;
    if (auto home = getentHome(sudoUser)) return home;
  }
  std::string sudoUID = getenvString("SUDO_UID");
  if (!sudoUID.empty()) {
    int64_t uid = 0;
    if (atoiOK(sudoUID, uid)) {
      if (auto pw = platform::LookupUserByID(uid)) return pw->home;
    }
    if (auto home = getentHome(sudoUID)) return home;
  }
  return std::nullopt;
}

// The sudo caller's IDs; nullopt when either variable is unset.
Result<std::optional<std::pair<int64_t, int64_t>>> sudoIDs() {
  std::string su = getenvString("SUDO_UID");
  std::string sg = getenvString("SUDO_GID");
  if (su.empty() || sg.empty()) return std::optional<std::pair<int64_t, int64_t>>();
  auto uid = parseInt(su);
  if (!uid) return std::unexpected(uid.error());
  auto gid = parseInt(sg);
  if (!gid) return std::unexpected(gid.error());
  return std::optional(std::pair(*uid, *gid));
}

// Changes owner and/or group of path through a descriptor opened without
// following a link.
Status chownNoFollow(const std::string& path, int64_t uid, int64_t gid) {
  int fd = platform::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Fail(platform::SysError("chown", path, -fd));
  int err = platform::ChownFd(fd, uid, gid);
  ::close(fd);
  if (err != 0) return Fail(platform::SysError("chown", path, err));
  return Ok();
}

Status chownTree(const std::string& path, int64_t uid, int64_t gid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(platform::SysError("lstat", path, errno));
  if (int err = platform::LChown(path, uid, gid); err != 0) {
    return Fail(platform::SysError("lchown", path, err));
  }
  if (!S_ISDIR(st.st_mode)) return Ok();

  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(platform::SysError("open", path, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return Fail(platform::SysError("readdirent", path, readErr));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) VELMORA_TRY(chownTree(joinPath(path, n), uid, gid));
  return Ok();
}

Error lockBusyError(const std::string& lockPath, std::chrono::nanoseconds timeout) {
  return Error(
      fmt::format("another velmora operation is already in progress (lock {} held; waited {})",
                  lockPath, base::FormatDurationPlain(timeout)));
}

Status failAt(std::string_view step) {
  if (!atomicWriteFailPoint) return Ok();
  return atomicWriteFailPoint(step);
}

Status orInject(Status real, std::string_view step) {
  if (!real) return real;
  return failAt(step);
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::SysError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The whole file; nullopt when it does not exist. A symbolic link is refused
// unless follow is set (a dangling one is then a missing file).
Result<FileContent> readContent(const std::string& path, bool follow = false) {
  int fd = -1;
  if (follow) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fd = -errno;
  } else {
    fd = platform::OpenNoFollow(path, O_RDONLY);
  }
  if (fd == -ENOENT) return FileContent();
  if (fd < 0) return Fail(platform::SysError("open", path, -fd));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Fail(platform::SysError("read", path, err));
    }
  }
  ::close(fd);
  return FileContent(std::move(data));
}

// Removes leftovers of interrupted atomic writes of path.
void sweepStaleTemps(const std::string& path) {
  std::string dir = dirName(path);
  std::string prefix = ".tmp-" + baseName(path) + "-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix)) stale.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : stale) (void)::unlink(joinPath(dir, n).c_str());
}

// The file a state path stands for: the end of its chain of links, or the
// path itself when links are not followed.
Result<std::string> stateTarget(const std::string& path) {
  if (RunningAsRootForSudoCaller()) return path;
  return ResolveSymlinkTarget(path);
}

// Creates dir and its missing parents (mode 0700), each handed to the sudo
// caller when there is one.
Status makeDirs(const std::string& dir, const std::optional<std::pair<int64_t, int64_t>>& ids) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(platform::SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") VELMORA_TRY(makeDirs(parent, ids));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(platform::SysError("mkdir", dir, err));
  }
  if (ids) (void)platform::LChown(dir, ids->first, ids->second);
  return Ok();
}

}  // namespace

bool RunningAsRootForSudoCaller() {
  if (::geteuid() != 0) return false;
  auto ids = sudoIDs();
  return ids && ids->has_value();
}

Status EnsureHomeDir(const std::string& dir) {
  auto idsOr = sudoIDs();
  std::optional<std::pair<int64_t, int64_t>> ids;
  if (idsOr) ids = *idsOr;
  if (!RunningAsRootForSudoCaller()) {
    VELMORA_TRY(makeDirs(dir, std::nullopt));
    (void)ChownToSudoUser(dir);
    return Ok();
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Failf("refusing to use home directory {}: it is a symbolic link", dir);
    }
    if (!S_ISDIR(st.st_mode)) return Fail(platform::SysError("mkdir", dir, ENOTDIR));
    if (static_cast<int64_t>(st.st_uid) != ids->first && st.st_uid != 0) {
      return Failf(
          "refusing to use home directory {}: it is owned by uid {}, neither the invoking user "
          "nor root",
          dir, st.st_uid);
    }
    return chownNoFollow(dir, ids->first, ids->second);
  }
  if (errno != ENOENT) return Fail(platform::SysError("lstat", dir, errno));
  return makeDirs(dir, ids);
}

std::optional<unsigned> GroupOrOtherWritableMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & 022) == 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

Result<std::string> ResolveVelmoraHomeDir() {
  std::string env = getenvString("VELMORA_HOME_DIR");
  if (!env.empty()) return env;
  if (auto home = resolveSudoUserHome()) return joinPath(*home, ".velmora");
  auto own = platform::OwnHomeDir();
  if (!own) return std::unexpected(own.error());
  return joinPath(*own, ".velmora");
}

Result<InvokingUser> ResolveInvokingUser() {
  std::string sudoUser = getenvString("SUDO_USER");
  std::string sudoUID = getenvString("SUDO_UID");
  std::string sudoGID = getenvString("SUDO_GID");
  int64_t uid = 0;
  int64_t gid = 0;
  bool uidOK = atoiOK(sudoUID, uid);
  bool gidOK = atoiOK(sudoGID, gid);

  if (!sudoUser.empty() || uidOK || gidOK) {
    InvokingUser u;
    u.Username = sudoUser;
    if (u.Username.empty() && !sudoUID.empty() && uidOK) {
      if (auto pw = platform::LookupUserByID(uid)) u.Username = pw->name;
    }
    u.UID = uidOK ? uid : 0;
    u.GID = gidOK ? gid : 0;
    u.UnderSudo = uidOK && gidOK;
    if (auto home = resolveSudoUserHome()) {
      u.Home = *home;
    } else if (auto own = platform::OwnHomeDir()) {
      u.Home = *own;
    }
    return u;
  }

  auto own = platform::OwnHomeDir();
  if (!own) return std::unexpected(own.error());
  InvokingUser u;
  u.UID = platform::OwnUID();
  u.GID = platform::OwnGID();
  u.Home = *own;
  u.Username = getenvString("USER");
  if (u.Username.empty()) {
    if (auto pw = platform::LookupUserByID(u.UID)) u.Username = pw->name;
  }
  u.UnderSudo = false;
  return u;
}

Status ChownToSudoUser(const std::string& path) {
  auto ids = sudoIDs();
  if (!ids) return std::unexpected(ids.error());
  if (!*ids) return Ok();
  return chownNoFollow(path, (*ids)->first, (*ids)->second);
}

Status ChownRecursiveToSudoUser(const std::string& root) {
  auto ids = sudoIDs();
  if (!ids) return std::unexpected(ids.error());
  if (!*ids) return Ok();
  return chownTree(root, (*ids)->first, (*ids)->second);
}

Status Chgrp(const std::string& path, int64_t gid) { return chownNoFollow(path, -1, gid); }

Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail("path is a directory, not a file");
    return true;
  }
  if (errno == ENOENT) return false;
  return WrapErr("failed to check file", platform::SysError("stat", path, errno));
}

Status FileIsReadable(const std::string& path) {
  auto exists = FileExists(path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return Failf("file does not exist: {}", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return WrapErr("file is not readable", platform::SysError("open", path, errno));
  ::close(fd);
  return Ok();
}

LockRelease& LockRelease::operator=(LockRelease&& o) noexcept {
  if (this != &o) {
    (*this)();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void LockRelease::operator()() {
  if (fd_ < 0) return;
  platform::Unlock(fd_);
  ::close(fd_);
  fd_ = -1;
}

Result<LockRelease> AcquireFileLock(const std::string& lockPath, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  if (timeout <= std::chrono::nanoseconds::zero()) return Fail(lockBusyError(lockPath, timeout));

  // A lock file made here is 0600 whatever the umask.
  int fd = platform::OpenNoFollow(lockPath, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
  } else if (fd == -EEXIST) {
    fd = platform::OpenNoFollow(lockPath, O_RDWR);
  }
  if (fd < 0) {
    return WrapErr(fmt::format("failed to acquire lock {}", lockPath),
                   platform::SysError("open", lockPath, -fd));
  }
  LockRelease release(fd);
  for (;;) {
    int err = 0;
    switch (platform::TryLockExclusive(fd, err)) {
      case platform::LockAttempt::kAcquired:
        return release;
      case platform::LockAttempt::kFailed:
        return WrapErr(fmt::format("failed to acquire lock {}", lockPath),
                       platform::SysError("flock", lockPath, err));
      case platform::LockAttempt::kBusy:
        break;
    }
    auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(lockRetryInterval, deadline - now));
    if (Clock::now() >= deadline) break;
  }
  return Fail(lockBusyError(lockPath, timeout));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  const std::string dir = dirName(path);
  const std::string prefix = ".tmp-" + baseName(path) + "-";

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = joinPath(dir, prefix + platform::RandomHex(8));
    fd = platform::OpenNoFollow(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd != -EEXIST) break;
  }
  if (fd < 0) {
    return WrapErr(fmt::format("failed to create temp file for {}", path),
                   platform::SysError("open", tmp, -fd));
  }

  auto abandon = [&](std::string_view what, Error cause) -> Status {
    ::close(fd);
    (void)::unlink(tmp.c_str());
    return WrapErr(fmt::format("failed to {} temp file for {}", what, path), std::move(cause));
  };

  if (auto st = orInject(writeAll(fd, data, tmp), "write"); !st) {
    return abandon("write", st.error());
  }
  Status synced = ::fsync(fd) == 0 ? Ok() : Fail(platform::SysError("sync", tmp, errno));
  if (auto st = orInject(synced, "sync"); !st) return abandon("sync", st.error());
  Status chmoded = ::fchmod(fd, perm) == 0 ? Ok() : Fail(platform::SysError("chmod", tmp, errno));
  if (auto st = orInject(chmoded, "chmod"); !st) return abandon("set mode on", st.error());
  Status closed = ::close(fd) == 0 ? Ok() : Fail(platform::SysError("close", tmp, errno));
  if (auto st = orInject(closed, "close"); !st) {
    (void)::unlink(tmp.c_str());
    return WrapErr(fmt::format("failed to close temp file for {}", path), st.error());
  }

  const std::string renameContext = fmt::format("failed to rename temp file into {}", path);
  if (auto st = failAt("rename"); !st) {
    (void)::unlink(tmp.c_str());
    return WrapErr(renameContext, st.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    (void)::unlink(tmp.c_str());
    return WrapErr(renameContext, platform::SysError("rename " + tmp, path, err));
  }
  return Ok();
}

TxFile NewTxFile(std::string path, mode_t perm, std::chrono::nanoseconds timeout) {
  return TxFile(std::move(path), perm, timeout);
}

Status TxFile::Update(const MutateFunc& mutate) const {
  auto lock = AcquireFileLock(LockPath(), timeout_);
  if (!lock) return std::unexpected(lock.error());

  auto target = stateTarget(path_);
  if (!target) return std::unexpected(target.error());
  sweepStaleTemps(*target);

  auto old = readContent(*target, *target != path_);
  if (!old) return std::unexpected(old.error());
  auto next = mutate(*old);
  if (!next) return std::unexpected(next.error());
  VELMORA_TRY(WriteFileAtomic(*target, *next, perm_));

  // Hand the file and its lock back to the sudo caller; failures are dropped.
  (void)ChownToSudoUser(*target);
  if (auto ids = sudoIDs(); ids && *ids) {
    (void)platform::ChownFd(lock->fd(), (*ids)->first, (*ids)->second);
  }

  (*lock)();
  return Ok();
}

Status TxFile::View(const ReadFunc& read) const {
  auto target = stateTarget(path_);
  if (!target) return std::unexpected(target.error());
  auto content = readContent(*target, *target != path_);
  if (!content) return std::unexpected(content.error());
  return read(*content);
}

}  // namespace velmora::state
