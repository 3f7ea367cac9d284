#include "state/paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/environ.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "state/output_file.h"
#include "state/path_util.h"
#include "state/platform.h"

namespace velmora::state {

using pathutil::BaseName;
using pathutil::DirName;
using pathutil::JoinPath;

namespace {

using IDs = std::pair<int64_t, int64_t>;

// The path in its shortest lexical form, without a trailing separator.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// "open <path>: refusing to follow a symbolic link".
Error linkRefusal(const std::string& path) { return platform::SysError("open", path, ELOOP); }

bool isLinkAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int openAt(int dirFd, const std::string& name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// The error of an open that failed with err; a link met where none may be
// followed is named as such.
Error openError(int dirFd, const std::string& name, const std::string& path, int err,
                bool noFollow) {
  if (noFollow && (err == ELOOP || err == ENOTDIR) && isLinkAt(dirFd, name)) {
    return linkRefusal(path);
  }
  Error e = platform::SysError("open", path, err);
  if (err == ENOENT) e.set_kind(ErrorKind::kNotFound);
  return e;
}

Status handOver(int fd, const std::string& path, const std::optional<IDs>& ids) {
  if (!ids) return Ok();
  if (int err = platform::ChownFd(fd, ids->first, ids->second); err != 0) {
    return Fail(platform::SysError("chown", path, err));
  }
  return Ok();
}

Status setMode(int fd, const std::string& path, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return Fail(platform::SysError("chmod", path, errno));
  return Ok();
}

// A directory or file of the program's that this user may not use, as an
// earlier run under sudo may have left it: named with its owner and mode.
Error unusableError(const std::string& path, const struct stat& st) {
  return Error(
      fmt::format("cannot use {}: it is owned by uid {} with mode {:04o}, and uid {} may "
                  "not write to it",
                  path, st.st_uid, st.st_mode & 07777, ::geteuid()));
}

// The error of a state directory or file that could not be opened for lack
// of permission: one that belongs to another user is named as unusable.
Error permissionError(Error e, int err, const std::string& path) {
  struct stat st {};
  if (err == EACCES && ::stat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    return unusableError(path, st);
  }
  return e;
}

// Outside sudo: the directory as the path says, links followed. A directory
// of the program's own gets its mode when it is made here or belongs to this
// user; one of another user is left as it is and used only when it may be.
Result<StateDir> openFollowing(const std::string& dir, const StateDirOptions& o) {
  // A directory in the home is reached through the home, which is checked
  // first: no link another user planted on its way, an owner it may have.
  if (auto home = ResolveVelmoraHomeDir(base::ProcessEnv); home && PathIsWithin(dir, *home)) {
    VELMORA_TRY(CheckHomeDir(*home));
  }
  struct stat before {};
  const bool existed = ::stat(dir.c_str(), &before) == 0;
  if (o.create) VELMORA_TRY(pathutil::MakeDirs(dir, o.mode, std::nullopt));
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    Error e = platform::SysError("open", dir, err);
    if (err == ENOENT) e.set_kind(ErrorKind::kNotFound);
    return Fail(permissionError(std::move(e), err, dir));
  }
  StateDir out(fd, dir);
  if (!o.own) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(platform::SysError("stat", dir, errno));
  if (!existed || st.st_uid == ::geteuid()) {
    VELMORA_TRY(setMode(fd, dir, o.mode));
  } else if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail(unusableError(dir, st));
  }
  return out;
}

// The client's home as the walk's start, checked as EnsureHomeDir checks it
// and opened without following a link.
Result<int> openHomeAnchor(const std::string& home, bool create) {
  if (create) {
    VELMORA_TRY(EnsureHomeDir(home));
  } else {
    VELMORA_TRY(CheckHomeDir(home));
  }
  int fd = platform::OpenNoFollow(home, O_RDONLY | O_DIRECTORY);
  if (fd == -ELOOP || fd == -ENOTDIR) {
    struct stat st {};
    if (::lstat(home.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Failf("refusing to use home directory {}: it is a symbolic link", home);
    }
  }
  if (fd < 0) {
    Error e = platform::SysError("open", home, -fd);
    if (fd == -ENOENT) e.set_kind(ErrorKind::kNotFound);
    return Fail(std::move(e));
  }
  // The directory opened is the one checked: its own status, not the path's
  // again, which could name another by now.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(platform::SysError("stat", home, err));
  }
  if (auto ok =
          CheckOwnedByUserOrRoot("home directory", home, st.st_uid, st.st_gid, st.st_mode, fd);
      !ok) {
    ::close(fd);
    return std::unexpected(ok.error());
  }
  return fd;
}

// The end of a chain of links from name in dir (a path), or nullopt when name
// is not a link.
Result<std::optional<std::string>> linkTarget(const StateDir& dir, const std::string& name) {
  if (!isLinkAt(dir.fd(), name)) return std::optional<std::string>();
  auto target = ResolveSymlinkTarget(dir.PathOf(name));
  if (!target) return std::unexpected(target.error());
  return std::optional<std::string>(*target);
}

Status failAt(const AtomicWriteFailPointFunc& failPoint, std::string_view step) {
  if (!failPoint) return Ok();
  return failPoint(step);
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

// Writes data to a temporary file in the directory, syncs it, gives it perm
// (and under sudo the caller as owner) and renames it over name.
Status writeAtomicAt(const StateDir& dir, const std::string& name, std::string_view data,
                     mode_t perm, const std::optional<IDs>& ids,
                     const AtomicWriteFailPointFunc& failPoint) {
  auto orInject = [&failPoint](Status real, std::string_view step) {
    if (!real) return real;
    return failAt(failPoint, step);
  };
  const std::string path = dir.PathOf(name);
  const std::string prefix = ".tmp-" + name + "-";

  std::string tmpName;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmpName = prefix + platform::RandomHex(8);
    fd = openAt(dir.fd(), tmpName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd != -EEXIST) break;
  }
  const std::string tmp = dir.PathOf(tmpName);
  if (fd < 0) {
    return WrapErr(fmt::format("failed to create temp file for {}", path),
                   platform::SysError("open", tmp, -fd));
  }
  auto drop = [&] { (void)::unlinkat(dir.fd(), tmpName.c_str(), 0); };
  auto abandon = [&](std::string_view what, Error cause) -> Status {
    ::close(fd);
    drop();
    return WrapErr(fmt::format("failed to {} temp file for {}", what, path), std::move(cause));
  };

  if (auto st = orInject(writeAll(fd, data, tmp), "write"); !st) {
    return abandon("write", st.error());
  }
  Status synced = ::fsync(fd) == 0 ? Ok() : Fail(platform::SysError("sync", tmp, errno));
  if (auto st = orInject(synced, "sync"); !st) return abandon("sync", st.error());
  if (auto st = orInject(setMode(fd, tmp, perm), "chmod"); !st) {
    return abandon("set mode on", st.error());
  }
  if (auto st = handOver(fd, tmp, ids); !st) return abandon("hand over", st.error());
  Status closed = ::close(fd) == 0 ? Ok() : Fail(platform::SysError("close", tmp, errno));
  if (auto st = orInject(closed, "close"); !st) {
    drop();
    return WrapErr(fmt::format("failed to close temp file for {}", path), st.error());
  }

  const std::string renameContext = fmt::format("failed to rename temp file into {}", path);
  if (auto st = failAt(failPoint, "rename"); !st) {
    drop();
    return WrapErr(renameContext, st.error());
  }
  if (::renameat(dir.fd(), tmpName.c_str(), dir.fd(), name.c_str()) != 0) {
    int err = errno;
    drop();
    return WrapErr(renameContext, platform::SysError("rename " + tmp, path, err));
  }
  return Ok();
}

// Removes leftovers of interrupted atomic writes of name.
void sweepStaleTemps(const StateDir& dir, const std::string& name) {
  int copy = ::dup(dir.fd());
  if (copy < 0) return;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return;
  }
  const std::string prefix = ".tmp-" + name + "-";
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix)) stale.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : stale) (void)::unlinkat(dir.fd(), n.c_str(), 0);
}

// Waits for d, or less when an interrupt is recorded; whether one is.
bool waitOrInterrupt(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + d;
  for (;;) {
    if (base::Interrupted()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      base::InterruptFd(), POLLIN, 0
    };
    if (p.fd < 0) {
      std::this_thread::sleep_for(left);
      continue;
    }
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
}

Error lockBusyError(const std::string& lockPath, std::chrono::nanoseconds timeout) {
  return Error(
      fmt::format("another velmora operation is already in progress (lock {} held; waited {})",
                  lockPath, base::FormatDurationPlain(timeout)));
}

}  // namespace

Result<LockRelease> AcquireFileLockIn(const StateDir& dir, std::string_view nameView,
                                      std::chrono::nanoseconds timeout) {
  const std::string name(nameView);
  using Clock = std::chrono::steady_clock;
  const std::string lockPath = dir.PathOf(name);
  const auto deadline = Clock::now() + timeout;
  if (timeout <= std::chrono::nanoseconds::zero()) return Fail(lockBusyError(lockPath, timeout));
  auto fd = OpenStateLockFile(dir, name);
  if (!fd) return WrapErr(fmt::format("failed to acquire lock {}", lockPath), fd.error());
  LockRelease release(*fd);
  for (;;) {
    int err = 0;
    switch (platform::TryLockExclusive(*fd, err)) {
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
    // The wait between attempts ends at once on a signal, also one that came
    // before it.
    if (waitOrInterrupt(std::min<Clock::duration>(lockRetryInterval, deadline - now))) {
      return Fail(base::InterruptedError(fmt::format("failed to acquire lock {}", lockPath)));
    }
    if (Clock::now() >= deadline) break;
  }
  return Fail(lockBusyError(lockPath, timeout));
}

namespace {

// The directory of a file path, opened without creating anything.
Result<StateDir> parentOf(const std::string& path) {
  return OpenStateDir(DirName(path), {.create = false});
}

// The directory of a lock file; a missing one fails as the lock's own open.
Result<StateDir> lockDirOf(const std::string& lockPath) {
  auto dir = parentOf(lockPath);
  if (dir) return dir;
  Error cause = dir.error();
  if (cause.kind() == ErrorKind::kNotFound) cause = platform::SysError("open", lockPath, ENOENT);
  return WrapErr(fmt::format("failed to acquire lock {}", lockPath), std::move(cause));
}

}  // namespace

StateDir& StateDir::operator=(StateDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

StateDir::~StateDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StateDir::PathOf(std::string_view name) const { return JoinPath(path_, name); }

bool PathIsWithin(const std::string& path, const std::string& dir) {
  const std::string p = cleanPath(path), d = cleanPath(dir);
  if (p == d) return true;
  if (d == "/") return p.starts_with('/');
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

namespace {

// Why another user could change what the directory at path holds: a
// component of it (the links on the way and what they lead to included)
// owned by someone other than the caller or root, or one that others, or a
// group other than its owner's private group, may write without the sticky
// bit. Ok when none is; what does not exist yet is made by the caller.
Status checkNoOtherUserCanChange(const std::string& path, int64_t caller,
                                 const std::function<Status(std::string_view)>& refuse,
                                 int depth = 0) {
  std::string walked;
  auto parts = std::filesystem::path(path).relative_path();
  std::vector<std::string> components = {"/"};
  for (const auto& part : parts) components.push_back(part.string());
  for (const auto& part : components) {
    walked = walked.empty() ? part : JoinPath(walked, part);
    // Each component is looked at through a descriptor of its own (a link
    // itself, not followed), so that its ACL is read from what was looked at.
    const int fd = platform::OpenNoFollow(walked, O_PATH);
    if (fd == -ENOENT) return Ok();
    if (fd < 0 && fd != -ELOOP) return Fail(platform::SysError("lstat", walked, -fd));
    struct stat st {};
    if (fd < 0 ? ::lstat(walked.c_str(), &st) != 0 : ::fstat(fd, &st) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      if (err == ENOENT) return Ok();
      return Fail(platform::SysError("lstat", walked, err));
    }
    OtherWriters who = OtherWriters::kNone;
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_ISVTX) == 0) {
      who = WhoElseMayWrite(st.st_uid, st.st_gid, st.st_mode, fd, walked);
    }
    if (fd >= 0) ::close(fd);
    if (st.st_uid != 0 && static_cast<int64_t>(st.st_uid) != caller) {
      return refuse(
          fmt::format("{} is owned by uid {}, neither the caller nor root", walked, st.st_uid));
    }
    if (S_ISLNK(st.st_mode)) {
      // Where the link leads is checked as the path it is.
      std::error_code ec;
      auto real = std::filesystem::canonical(walked, ec);
      if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return Ok();
        return Fail(platform::SysError("resolve", walked, ec.value()));
      }
      if (depth < 8)
        VELMORA_TRY(checkNoOtherUserCanChange(real.string(), caller, refuse, depth + 1));
      continue;
    }
    if (who == OtherWriters::kGroupOrOthers) {
      return refuse(
          fmt::format("{} may be written by group or others (mode {:04o}) and has no "
                      "sticky bit",
                      walked, st.st_mode & 07777));
    }
    if (who == OtherWriters::kNamedInACL) {
      return refuse(fmt::format(
          "{} may be written by users or groups its ACL names (mode {:04o}) and has no sticky bit",
          walked, st.st_mode & 07777));
    }
  }
  return Ok();
}

}  // namespace

Status CheckInstallDir(const std::string& dir) {
  auto refuse = [&dir](std::string_view why) -> Status {
    return Failf("refusing to use install directory {}: {}", dir, why);
  };
  const auto ids = SudoCallerIDs();
  std::filesystem::path given(dir);
  if (ids) {
    for (const auto& part : given) {
      if (part == "..") return refuse("its path holds \"..\"");
    }
  }
  if (!given.is_absolute()) {
    std::error_code ec;
    given = std::filesystem::absolute(given, ec);
    if (ec) return refuse(ec.message());
  }
  // With or without sudo: no other user may be able to swap the files that
  // the lifecycle commands hand to docker compose.
  const int64_t caller = TrustedUserID();
  VELMORA_TRY(checkNoOtherUserCanChange(cleanPath(given.string()), caller, refuse));
  if (!ids) return Ok();
  // Links are taken as given only above the caller's home and the client's
  // home (a home reached through a link, as some systems lay them out).
  // The sudo caller is the process's own (SUDO_UID, SUDO_GID above), so the
  // homes are read from the process's environment too.
  std::vector<std::string> anchors;
  if (auto user = ResolveInvokingUser(base::ProcessEnv); user && !user->Home.empty()) {
    anchors.push_back(cleanPath(user->Home));
  }
  if (auto home = ResolveVelmoraHomeDir(base::ProcessEnv); home) {
    anchors.push_back(DirName(cleanPath(*home)));
  }
  auto linkAllowed = [&anchors](const std::string& at) {
    return std::any_of(anchors.begin(), anchors.end(),
                       [&at](const std::string& a) { return PathIsWithin(a, at); });
  };
  std::string walked = "/";
  struct stat st {};
  for (const auto& part : std::filesystem::path(cleanPath(given.string())).relative_path()) {
    walked = JoinPath(walked, part.string());
    if (::lstat(walked.c_str(), &st) != 0) {
      if (errno == ENOENT) return Ok();  // the rest is made for the caller
      return Fail(platform::SysError("lstat", walked, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (!linkAllowed(walked)) return refuse(walked + " is a symbolic link");
      if (::stat(walked.c_str(), &st) != 0) return Fail(platform::SysError("stat", walked, errno));
    }
    if (!S_ISDIR(st.st_mode)) return refuse(walked + " is not a directory");
  }
  if (static_cast<int64_t>(st.st_uid) != ids->first) {
    return refuse(fmt::format("it is owned by uid {}, not the invoking user", st.st_uid));
  }
  return Ok();
}

Result<StateDir> OpenStateDir(const std::string& dirPath, const StateDirOptions& o) {
  const std::string dir = cleanPath(dirPath);
  const auto ids = SudoCallerIDs();
  if (!ids) return openFollowing(dir, o);

  // The walk starts at the home when the directory is in it; any other
  // directory starts at its parent, taken as given.
  std::string at;
  int fd = -1;
  // The home of the process's own sudo caller (see CheckInstallDir).
  auto home = ResolveVelmoraHomeDir(base::ProcessEnv);
  if (home && PathIsWithin(dir, *home)) {
    at = cleanPath(*home);
    auto opened = openHomeAnchor(at, o.create);
    if (!opened) return std::unexpected(opened.error());
    fd = *opened;
  } else {
    at = DirName(dir);
    if (o.create) VELMORA_TRY(pathutil::MakeDirs(at, o.mode, ids));
    do {
      fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      Error e = platform::SysError("open", at, err);
      if (err == ENOENT) e.set_kind(ErrorKind::kNotFound);
      return Fail(std::move(e));
    }
  }
  StateDir cur(fd, at);
  std::vector<std::string> parts;
  if (dir != at) {
    std::string rest = at == "." ? dir : at == "/" ? dir.substr(1) : dir.substr(at.size() + 1);
    parts = base::Split(rest, "/");
  }
  bool lastMade = false;
  for (const auto& part : parts) {
    const std::string path = cur.PathOf(part);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    int next = openAt(cur.fd(), part, kFlags);
    bool made = false;
    if (next == -ENOENT && o.create) {
      if (::mkdirat(cur.fd(), part.c_str(), o.mode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return Fail(platform::SysError("mkdir", path, errno));
      }
      next = openAt(cur.fd(), part, kFlags);
    }
    if (next < 0) return Fail(openError(cur.fd(), part, path, -next, true));
    cur = StateDir(next, path);
    lastMade = made;
    if (made) VELMORA_TRY(handOver(cur.fd(), path, ids));
  }
  // Only a directory made here is the program's to set: one already there,
  // whoever made it, keeps its owner and mode.
  if (o.own && lastMade) VELMORA_TRY(setMode(cur.fd(), cur.Path(), o.mode));
  return cur;
}

namespace {

// ReadStateFile; a file read as `guardedAs` (non-empty) is besides refused,
// before anything is read from it, unless CheckOwnedByUserOrRoot accepts it.
Result<FileContent> readStateFileAt(const StateDir& dir, std::string_view nameView, size_t maxBytes,
                                    std::string_view guardedAs) {
  const std::string name(nameView);
  const std::string path = dir.PathOf(name);
  const bool noFollow = RunningAsRootForSudoCaller();
  // Not blocking: a FIFO in the file's place is refused below, not waited on.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0);
  int fd = openAt(dir.fd(), name, flags);
  if (fd == -ENOENT) return FileContent();
  if (fd < 0) return Fail(openError(dir.fd(), name, path, -fd, noFollow));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(platform::SysError("stat", path, err));
  }
  auto tooLarge = [&] {
    return Fail(Error::WithCause(
        fmt::format("refusing to read {}: it is larger than {} bytes", path, maxBytes),
        Error::From(ErrStateFileTooLarge)));
  };
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("refusing to read {}: it is not a regular file", path);
  }
  if (!guardedAs.empty()) {
    if (auto ok = CheckOwnedByUserOrRoot(guardedAs, path, st.st_uid, st.st_gid, st.st_mode, fd);
        !ok) {
      ::close(fd);
      return std::unexpected(ok.error());
    }
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return tooLarge();
  }
  std::string data;
  char buf[65536];
  while (data.size() <= maxBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes + 1 - data.size()));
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
  if (data.size() > maxBytes) return tooLarge();
  return FileContent(std::move(data));
}

Result<FileContent> readStateFilePath(const std::string& path, size_t maxBytes,
                                      std::string_view guardedAs) {
  auto dir = parentOf(path);
  if (!dir) {
    if (dir.error().kind() == ErrorKind::kNotFound) return FileContent();
    return std::unexpected(dir.error());
  }
  return readStateFileAt(*dir, BaseName(path), maxBytes, guardedAs);
}

}  // namespace

Result<FileContent> ReadStateFile(const StateDir& dir, std::string_view name, size_t maxBytes) {
  return readStateFileAt(dir, name, maxBytes, {});
}

Result<FileContent> ReadStateFile(const std::string& path, size_t maxBytes) {
  return readStateFilePath(path, maxBytes, {});
}

namespace {

Status writeStateFileAt(const StateDir& dir, const std::string& name, std::string_view data,
                        mode_t perm, const AtomicWriteOptions& opts) {
  const auto ids = SudoCallerIDs();
  if (ids) {
    if (isLinkAt(dir.fd(), name)) return Fail(linkRefusal(dir.PathOf(name)));
    return writeAtomicAt(dir, name, data, perm, ids, opts.failPoint);
  }
  auto target = linkTarget(dir, name);
  if (!target) return std::unexpected(target.error());
  if (*target) return WriteFileAtomic(**target, data, perm, opts);
  return writeAtomicAt(dir, name, data, perm, std::nullopt, opts.failPoint);
}

}  // namespace

Status WriteStateFile(const StateDir& dir, std::string_view name, std::string_view data,
                      mode_t perm) {
  return writeStateFileAt(dir, std::string(name), data, perm, {});
}

Status WriteStateFile(const std::string& path, std::string_view data, mode_t perm) {
  auto dir = parentOf(path);
  if (!dir) return WrapErr(fmt::format("failed to create temp file for {}", path), dir.error());
  return WriteStateFile(*dir, BaseName(path), data, perm);
}

Result<int> OpenStateLockFile(const StateDir& dir, std::string_view nameView) {
  const std::string name(nameView);
  const std::string path = dir.PathOf(name);
  // A lock file made here is 0600 whatever the umask.
  int fd = openAt(dir.fd(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  const bool made = fd >= 0;
  if (made) {
    (void)::fchmod(fd, 0600);
  } else if (fd == -EEXIST) {
    fd = openAt(dir.fd(), name, O_RDWR | O_NOFOLLOW);
  }
  if (fd < 0) {
    const int err = -fd;
    return Fail(permissionError(openError(dir.fd(), name, path, err, true), err, path));
  }
  // A lock file already there keeps its owner.
  if (!made) return fd;
  if (auto st = handOver(fd, path, SudoCallerIDs()); !st) {
    ::close(fd);
    return std::unexpected(st.error());
  }
  return fd;
}

Status ChgrpStateFile(const StateDir& dir, std::string_view nameView, int64_t gid) {
  const std::string name(nameView);
  const std::string path = dir.PathOf(name);
  int fd = openAt(dir.fd(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return Fail(openError(dir.fd(), name, path, -fd, true));
  int err = platform::ChownFd(fd, -1, gid);
  ::close(fd);
  if (err != 0) return Fail(platform::SysError("chown", path, err));
  return Ok();
}

Status RemoveStateFile(const StateDir& dir, std::string_view nameView) {
  const std::string name(nameView);
  if (::unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(platform::SysError("remove", dir.PathOf(name), errno));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm,
                       const AtomicWriteOptions& opts) {
  const std::string dirPath = DirName(path);
  int fd = -1;
  do {
    fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return WrapErr(fmt::format("failed to create temp file for {}", path),
                   platform::SysError("open", dirPath, errno));
  }
  return writeAtomicAt(StateDir(fd, dirPath), BaseName(path), data, perm, std::nullopt,
                       opts.failPoint);
}

Result<LockRelease> AcquireFileLock(const std::string& lockPath, std::chrono::nanoseconds timeout) {
  auto dir = lockDirOf(lockPath);
  if (!dir) return std::unexpected(dir.error());
  return AcquireFileLockIn(*dir, BaseName(lockPath), timeout);
}

TxFile NewTxFile(std::string path, mode_t perm, std::chrono::nanoseconds timeout,
                 AtomicWriteOptions write, std::string guardedAs) {
  return TxFile(std::move(path), perm, timeout, std::move(write), std::move(guardedAs));
}

Status TxFile::Update(const MutateFunc& mutate) const {
  auto dir = lockDirOf(LockPath());
  if (!dir) return std::unexpected(dir.error());
  const std::string name = BaseName(path_);
  auto lock = AcquireFileLockIn(*dir, name + ".lock", timeout_);
  if (!lock) return std::unexpected(lock.error());

  // Outside sudo a linked file is worked on at its target, in the target's
  // directory.
  std::optional<StateDir> targetDir;
  std::string targetName = name;
  if (!RunningAsRootForSudoCaller()) {
    auto target = linkTarget(*dir, name);
    if (!target) return std::unexpected(target.error());
    if (*target) {
      auto opened = parentOf(**target);
      if (!opened) return std::unexpected(opened.error());
      targetDir = std::move(*opened);
      targetName = BaseName(**target);
    }
  }
  const StateDir& at = targetDir ? *targetDir : *dir;
  sweepStaleTemps(at, targetName);

  auto old = readStateFileAt(at, targetName, stateFileMaxBytes, guardedAs_);
  if (!old) return std::unexpected(old.error());
  auto next = mutate(*old);
  if (!next) return std::unexpected(next.error());
  VELMORA_TRY(writeStateFileAt(at, targetName, *next, perm_, write_));
  (*lock)();
  return Ok();
}

Status TxFile::View(const ReadFunc& read) const {
  auto content = readStateFilePath(path_, stateFileMaxBytes, guardedAs_);
  if (!content) return std::unexpected(content.error());
  return read(*content);
}

}  // namespace velmora::state
