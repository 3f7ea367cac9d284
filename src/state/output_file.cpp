#include "state/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "state/files.h"
#include "state/staging.h"

namespace velmora::state {
namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error osError(std::string_view op, const std::string& path, int err) {
  if (err == EINTR && base::Interrupted())
    return base::InterruptedError(fmt::format("{} {}", op, path));
  return base::OsError(op, path, err);
}

// The umask learnt at start where the process status lacks it; -1 when it
// was not.
std::atomic<int> umaskAtStart{-1};

// The umask as the process status gives it ("Umask:\t0022"); nullopt where
// the line is missing.
std::optional<mode_t> umaskFromStatus() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  const std::string_view key = "\nUmask:";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + key.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  mode_t m = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7' && digits < 4; ++i, ++digits) {
    m = static_cast<mode_t>(m * 8 + static_cast<mode_t>(text[i] - '0'));
  }
  if (digits == 0) return std::nullopt;
  return m & 0777;
}

// The process's umask, read, never set: another thread may be creating a
// file at this moment. Where neither the status nor the start tells it, as
// little as possible is given away.
mode_t currentUmask() {
  if (auto m = umaskFromStatus()) return *m;
  if (const int m = umaskAtStart.load(); m >= 0) return static_cast<mode_t>(m);
  return 0077;
}

// Memory that cannot be had while the content is produced fails the write
// like any other error, so the caller still removes its temporary file.
Status writeThrough(int fd, const std::string& name, const OutputWriter& write) {
  return base::RunCatching([&]() -> Status {
    FdOutBuf buf(fd, name);
    std::ostream out(&buf);
    VELMORA_TRY(write(out));
    out.flush();
    if (!out) {
      VELMORA_TRY(buf.Err());
      return Fail(fmt::format("write {}: short write", name));
    }
    return Ok();
  });
}

// The path through which an unnamed file is linked in.
std::string procPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

std::string inDir(const std::string& dir, std::string_view name) {
  return (dir == "/" ? std::string() : dir) + "/" + std::string(name);
}

Error existsError(const std::string& path) {
  return Error::WithCause(fmt::format("{}: file already exists", path),
                          Error::From(ErrOutputExists));
}

}  // namespace

void LearnUmaskAtStart() {
  if (umaskFromStatus()) return;
  const mode_t m = ::umask(0);
  ::umask(m);
  umaskAtStart.store(static_cast<int>(m));
}

bool UnnamedStagingAllowed(const base::EnvLookup& lookupEnv) {
  if (!VELMORA_TEST_SEAMS || !lookupEnv) return true;
  return lookupEnv("VELMORA_TEST_NO_TMPFILE").empty();
}

std::chrono::milliseconds StagingRenameDelay([[maybe_unused]] const base::EnvLookup& lookupEnv) {
#if VELMORA_TEST_SEAMS
  if (!lookupEnv) return {};
  const std::string v = lookupEnv("VELMORA_TEST_STAGING_RENAME_DELAY_MS");
  char* end = nullptr;
  const long ms = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || ms <= 0 || ms > 60000) return {};
  return std::chrono::milliseconds(ms);
#else
  return {};
#endif
}

StagedFile::StagedFile(int fd, bool unnamed, std::string dir, std::string prefix, std::string path,
                       std::string label, int slot)
    : fd_(fd),
      unnamed_(unnamed),
      dir_(std::move(dir)),
      prefix_(std::move(prefix)),
      path_(std::move(path)),
      label_(std::move(label)),
      slot_(slot) {}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : fd_(o.fd_),
      unnamed_(o.unnamed_),
      committed_(o.committed_),
      dir_(std::move(o.dir_)),
      prefix_(std::move(o.prefix_)),
      path_(std::move(o.path_)),
      label_(std::move(o.label_)),
      slot_(o.slot_),
      renameDelay_(o.renameDelay_) {
  o.fd_ = -1;
  o.committed_ = true;
  o.path_.clear();
  o.slot_ = -1;
}

StagedFile::~StagedFile() {
  // Removed while still locked, so no other run's sweep takes it meanwhile.
  if (!committed_ && !path_.empty()) {
    (void)::unlink(path_.c_str());
    base::UntrackTempFile(slot_);
  }
  if (fd_ >= 0) ::close(fd_);
}

Result<StagedFile> StagedFile::Create(const std::string& dir, std::string_view prefix,
                                      bool allowUnnamed, std::string label) {
  // What earlier runs that died left here under this prefix goes first.
  SweepStaleStagingFiles(dir, prefix);
  if (allowUnnamed) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // It is linked in through /proc; where that is missing, a named file
      // serves instead. Locked now, it is locked under the name it is linked
      // in with until it is renamed.
      struct stat st {};
      if (::stat(procPath(fd).c_str(), &st) == 0 && LockStagingFile(fd) == 0) {
        return StagedFile(fd, true, dir, std::string(prefix), "", std::move(label), -1);
      }
      ::close(fd);
    }
    // Any failure (no such file system support, or a directory that is
    // missing or closed) is met again, and reported, on the named road.
  }
  std::string path;
  int slot = -1;
  int fd = CreateStagingFile(dir, prefix, path, slot);
  if (fd < 0) return Fail(Error(base::ErrnoText(-fd)));
  return StagedFile(fd, false, dir, std::string(prefix), std::move(path), std::move(label), slot);
}

Status StagedFile::SetMode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(base::OsError("chmod", Name(), errno));
  return Ok();
}

Status StagedFile::Commit(const std::string& target, bool noReplace) {
  if (committed_ || fd_ < 0) return Fail(fmt::format("{}: already put in place", Name()));
  // Synced first, so a crash never leaves a file in place that was not
  // written whole.
  if (::fsync(fd_) != 0) return Fail(base::OsError("sync", Name(), errno));
  if (unnamed_) {
    // A fresh name beside the target, then the rename: a link cannot
    // replace a file.
    const std::string from = procPath(fd_);
    // Tracked before it is linked in, as a named staging file is.
    base::InterruptHold hold;
    for (int attempt = 0;; ++attempt) {
      std::string name = inDir(dir_, prefix_ + StagingSuffix());
      const int reserved = base::ReserveTempFile(name.c_str());
      if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        base::ConfirmTempFile(reserved);
        slot_ = reserved;
        path_ = std::move(name);
        unnamed_ = false;
        break;
      }
      const int err = errno;
      base::ReleaseTempFile(reserved);
      if (err != EEXIST || attempt >= 100) {
        return Fail(Error(fmt::format("link {} {}: {}", label_, name, base::ErrnoText(err))));
      }
    }
  }
  // The file stays open, and so locked, until it has its final name: a
  // sweep of another run that stages in this directory takes only files no
  // one holds, and would otherwise remove a whole file before its rename.
#if VELMORA_TEST_SEAMS
  if (renameDelay_.count() > 0) std::this_thread::sleep_for(renameDelay_);
#endif
  const int rc =
      noReplace ? ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE)
                : ::rename(path_.c_str(), target.c_str());
  if (rc != 0) {
    const int err = errno;
    if (noReplace && err == EEXIST) return Fail(existsError(target));
    return Fail(Error(fmt::format("rename {} {}: {}", path_, target, base::ErrnoText(err))));
  }
  committed_ = true;
  base::UntrackTempFile(slot_);
  slot_ = -1;
  // Synced before the rename, so what close could still report has no
  // bearing on what is in place.
  ::close(std::exchange(fd_, -1));
  return Ok();
}

Status FdOutBuf::Err() const {
  if (Errno() == 0) return Ok();
  return Fail(osError("write", name_, Errno()));
}

Result<std::string> ResolveSymlinkTarget(const std::string& path) {
  std::string cur = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      return Fail(base::OsError("lstat", cur, errno));
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    if (hops >= 40) return Fail(base::OsError("open", path, ELOOP));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(cur.c_str(), buf, sizeof buf - 1);
    if (n < 0) return Fail(base::OsError("readlink", cur, errno));
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty()) return Fail(base::OsError("readlink", cur, ENOENT));
    if (target[0] != '/') {
      std::string dir = dirOf(cur);
      target = (dir == "/" ? std::string() : dir) + "/" + target;
    }
    cur = std::move(target);
  }
}

namespace {

// Where an output file goes: the directory that holds it, open, and its
// name there. The walk that finds it opens one component at a time without
// following a link, and follows a link only after looking at it, so what is
// checked is what is written.
struct outputPlace {
  outputPlace() = default;
  outputPlace(outputPlace&& o) noexcept
      : dirFd(std::exchange(o.dirFd, -1)),
        objectFd(std::exchange(o.objectFd, -1)),
        dir(std::move(o.dir)),
        name(std::move(o.name)),
        shown(std::move(o.shown)),
        exists(o.exists),
        st(o.st) {}
  outputPlace& operator=(outputPlace&&) = delete;
  ~outputPlace() {
    if (dirFd >= 0) ::close(dirFd);
    if (objectFd >= 0) ::close(objectFd);
  }

  int dirFd = -1;
  // A pipe, socket, terminal or device that a link of /proc leads to, as
  // the system found it (O_PATH); -1 otherwise.
  int objectFd = -1;
  std::string dir;    // the directory as messages show it
  std::string name;   // the last component
  std::string shown;  // the file as messages show it
  bool exists = false;
  struct stat st {};  // of the file, when it exists
};

std::string joinShown(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return inDir(dir, name);
}

int openDirAt(int dirFd, const char* name) {
  for (;;) {
    int fd = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Whether a file of this owner is the caller's own: the process's, or that
// of the user it runs for under sudo.
bool callersOwn(uid_t owner) {
  if (owner == ::geteuid()) return true;
  auto ids = SudoCallerIDs();
  return ids && static_cast<int64_t>(owner) == ids->first;
}

// Whether what an owner has in the directory dirFd may have been put there
// by another user: the directory is sticky and others may write it, and
// neither the caller nor the directory's owner owns it. Such a link is
// refused rather than followed, and such a file, FIFO, socket or device
// rather than written, whether or not the system refuses it too: the system
// protects only opens that may create, and a rename over a file not at all.
Result<bool> plantedByAnother(int dirFd, const std::string& shown, uid_t owner) {
  struct stat dst {};
  if (::fstat(dirFd, &dst) != 0) return Fail(base::OsError("stat", dirOf(shown), errno));
  if ((dst.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  return owner != dst.st_uid && !callersOwn(owner);
}

std::string plantedReason(uid_t owner) {
  return fmt::format(
      "it is owned by uid {}, in a sticky directory others may write, and neither by you nor by "
      "the directory's owner",
      owner);
}

Status checkLink(int dirFd, const std::string& link, const struct stat& linkSt) {
  auto planted = plantedByAnother(dirFd, link, linkSt.st_uid);
  if (!planted) return std::unexpected(planted.error());
  if (!*planted) return Ok();
  return Fail(Error::WithCause(
      fmt::format("refusing to follow symbolic link {}: {}", link, plantedReason(linkSt.st_uid)),
      Error::From(ErrPlantedByAnother)));
}

// What messages call a file of this type.
std::string_view kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "file";
}

// Finds where the output named path goes (see outputPlace). Links are
// followed by the rule of checkLink; with followLast false a link in the
// last place is the file itself. A directory on the way that cannot be
// reached fails as the temporary file's creation when staged, else as the
// open of path. With directory set the path is one of a directory: it may
// end in a separator or be "/" or ".", it does not exist when any component
// is missing, and an end in /proc is followed as any other.
Result<outputPlace> locateOutput(const std::string& path, bool followLast, bool staged,
                                 bool directory = false) {
  if (path.empty()) return Fail(base::OsError("open", path, ENOENT));
  std::deque<std::string> parts;
  auto pushFront = [&parts](const std::string& p) {
    std::vector<std::string> split;
    size_t at = 0;
    for (;;) {
      size_t slash = p.find('/', at);
      std::string piece = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      if (!piece.empty() && piece != ".") split.push_back(std::move(piece));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    parts.insert(parts.begin(), split.begin(), split.end());
  };
  // A name that ends in a separator can only be a directory.
  if (path.back() == '/' && !directory) return Fail(osError("open", path, EISDIR));
  pushFront(path);
  if (parts.empty() && !directory) return Fail(osError("open", path, EISDIR));

  outputPlace place;
  auto restart = [&place](bool absolute) -> Status {
    const char* start = absolute ? "/" : ".";
    int fd = openDirAt(AT_FDCWD, start);
    if (fd < 0) return Fail(base::OsError("open", start, errno));
    if (place.dirFd >= 0) ::close(place.dirFd);
    place.dirFd = fd;
    place.dir = absolute ? "/" : "";
    return Ok();
  };
  VELMORA_TRY(restart(path.front() == '/'));
  // A directory's path that names only where the walk starts.
  auto startItself = [&place]() -> Result<outputPlace> {
    place.name = ".";
    place.shown = place.dir.empty() ? "." : place.dir;
    place.exists = ::fstatat(place.dirFd, ".", &place.st, 0) == 0;
    if (!place.exists) return Fail(base::OsError("stat", place.shown, errno));
    return std::move(place);
  };
  if (parts.empty()) return startItself();
  // What a failure to reach the directory is called: the directory the
  // file would be in.
  auto unreachable = [&](const std::string& part, int err) {
    if (!staged) return Fail(osError("open", path, err));
    std::string dir = joinShown(place.dir, part);
    for (size_t i = 0; i + 1 < parts.size(); ++i) dir = joinShown(dir, parts[i]);
    return Fail(Error(fmt::format("create temporary file for {} in {}: {}", path,
                                  dir.empty() ? "." : dir, base::ErrnoText(err))));
  };
  for (int hops = 0;;) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    const bool last = parts.empty();
    const std::string shown = joinShown(place.dir, part);
    struct stat st {};
    if (::fstatat(place.dirFd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && (last || directory)) {
        place.name = std::move(part);
        place.shown = shown;
        place.exists = false;
        return place;
      }
      if (err == ENOENT) return unreachable(part, err);
      return Fail(base::OsError("stat", shown, err));
    }
    if (S_ISLNK(st.st_mode) && (!last || followLast)) {
      if (++hops > 40) return Fail(base::OsError("open", path, ELOOP));
      VELMORA_TRY(checkLink(place.dirFd, shown, st));
      // A descriptor's link in /proc (/dev/stdout ends in one) may name
      // what has no path, a pipe or a socket: such an end is taken as the
      // system finds it. A file or directory there is followed by its path.
      if (struct statfs fs{};
          last && !directory && ::fstatfs(place.dirFd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
        const int object = ::openat(place.dirFd, part.c_str(), O_PATH | O_CLOEXEC);
        struct stat ost {};
        if (object >= 0 && ::fstat(object, &ost) == 0 && !S_ISREG(ost.st_mode) &&
            !S_ISDIR(ost.st_mode)) {
          place.objectFd = object;
          place.name = std::move(part);
          place.shown = shown;
          place.exists = true;
          place.st = ost;
          return place;
        }
        if (object >= 0) ::close(object);
      }
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(place.dirFd, part.c_str(), buf, sizeof buf - 1);
      if (n < 0) return Fail(base::OsError("readlink", shown, errno));
      const std::string target(buf, static_cast<size_t>(n));
      if (target.empty()) return Fail(base::OsError("readlink", shown, ENOENT));
      // A link at the end to "name/" names a directory, not a file.
      if (last && target.back() == '/' && !directory) return Fail(osError("open", path, EISDIR));
      pushFront(target);
      if (parts.empty() && !directory) return Fail(osError("open", path, EISDIR));
      if (target.front() == '/') VELMORA_TRY(restart(true));
      if (parts.empty()) return startItself();
      continue;
    }
    if (last) {
      place.name = std::move(part);
      place.shown = shown;
      place.exists = true;
      place.st = st;
      return place;
    }
    place.dir = shown;
    const int next = openDirAt(place.dirFd, part.c_str());
    if (next < 0) return unreachable(part, errno);
    ::close(place.dirFd);
    place.dirFd = next;
  }
}

// The directory of a place as a path that reaches the open directory
// itself, not whatever its name leads to by now; its shown path where the
// system offers no such path.
std::string handlePath(const outputPlace& place) {
  const std::string proc = procPath(place.dirFd);
  struct stat st {};
  if (::stat(proc.c_str(), &st) == 0) return proc;
  return place.dir.empty() ? "." : place.dir;
}

// An error of the staged file with the handle's path shown as the
// directory's own.
Error shownError(Error e, const std::string& handle, const outputPlace& place) {
  std::string msg = e.message();
  const std::string dir = place.dir.empty() ? "." : place.dir;
  for (size_t at = 0; (at = msg.find(handle, at)) != std::string::npos; at += dir.size()) {
    msg.replace(at, handle.size(), dir);
  }
  if (msg == e.message()) return e;
  return Error::WithCause(std::move(msg), std::move(e));
}

// Opens an existing device or FIFO for writing where it is; an open the
// interrupt broke off ends.
int openPlace(const outputPlace& place, int flags, mode_t mode = 0) {
  flags |= O_WRONLY | O_CLOEXEC | O_NOCTTY;
  if (place.objectFd >= 0) return ::open(procPath(place.objectFd).c_str(), flags);
  return ::openat(place.dirFd, place.name.c_str(), flags | O_NOFOLLOW, mode);
}

Result<int> openInPlaceAt(const outputPlace& place, int flags) {
  for (;;) {
    int fd = openPlace(place, flags);
    if (fd >= 0) return fd;
    if (errno == EINTR && !base::Interrupted()) continue;
    return Fail(osError("open", place.shown, errno));
  }
}

// Refuses what lies at an output's place when another user may have put it
// there (see plantedByAnother); a directory is left to the open to refuse.
Status checkPlanted(const outputPlace& place, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Ok();
  auto planted = plantedByAnother(place.dirFd, place.shown, st.st_uid);
  if (!planted) return std::unexpected(planted.error());
  if (!*planted) return Ok();
  return Failf("refusing to write to {} {}: {}", kindOf(st.st_mode), place.shown,
               plantedReason(st.st_uid));
}

// A file with another name besides this one may be anyone's that another
// user could link to: it is never appended to.
Status checkSingleLink(const outputPlace& place, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return Ok();
  return Failf("refusing to append to file {}: it has {} hard links", place.shown, st.st_nlink);
}

// The mode a file put in place of an existing one keeps: all of it from a
// file of the caller's own with no other name, else only the owner's
// permissions, so that another user's file (or one he linked here) never
// makes the caller's output readable or writable by others.
mode_t keptMode(const struct stat& st) {
  if (callersOwn(st.st_uid) && st.st_nlink <= 1) return st.st_mode & 07777;
  return st.st_mode & 0700;
}

}  // namespace

Result<std::optional<int>> OpenReachedPath(const std::string& path, bool followLast) {
  auto place = locateOutput(path, followLast, false, true);
  if (!place) return std::unexpected(place.error());
  if (!place->exists) return std::optional<int>();
  // A directory that may be read is opened for reading, so that every
  // kernel answers questions about it through the descriptor; anything
  // else (a link kept as it is, a file, a directory the user may not read)
  // is opened as a path.
  for (int flags : {O_RDONLY | O_DIRECTORY, O_PATH}) {
    for (;;) {
      int fd = ::openat(place->dirFd, place->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return std::optional<int>(fd);
      if (errno == EINTR) continue;
      if (errno == ENOENT) return std::optional<int>();
      if (flags == O_PATH) return Fail(base::OsError("open", place->shown, errno));
      break;
    }
  }
  return Fail(base::OsError("open", place->shown, EINVAL));
}

Result<int> OpenOutputForAppend(const std::string& path, mode_t newFileMode) {
  // A name made, removed or changed between the look and the open is looked
  // at again.
  for (int attempt = 0;; ++attempt) {
    auto place = locateOutput(path, true, false);
    if (!place) return std::unexpected(place.error());
    if (place->exists && S_ISDIR(place->st.st_mode)) return Fail(osError("open", path, EISDIR));
    int flags = 0;
    if (!place->exists) {
      flags = O_APPEND | O_CREAT | O_EXCL;
    } else {
      VELMORA_TRY(checkPlanted(*place, place->st));
      VELMORA_TRY(checkSingleLink(*place, place->st));
      if (S_ISREG(place->st.st_mode)) flags = O_APPEND;
    }
    int fd = -1;
    do {
      fd = openPlace(*place, flags, newFileMode);
    } while (fd < 0 && errno == EINTR && !base::Interrupted());
    if (fd < 0) {
      const int err = errno;
      if ((err == EEXIST || err == ELOOP || err == ENOENT) && attempt < 10) continue;
      return Fail(osError("open", place->shown, err));
    }
    if (!place->exists) return fd;
    // What was opened is looked at again: the name may lead elsewhere by
    // now, and the file may have got another name meanwhile.
    struct stat opened {};
    Status usable = ::fstat(fd, &opened) == 0 ? checkPlanted(*place, opened)
                                              : Fail(osError("stat", place->shown, errno));
    if (usable) usable = checkSingleLink(*place, opened);
    if (!usable) {
      ::close(fd);
      return std::unexpected(usable.error());
    }
    return fd;
  }
}

Status WriteOutputFile(const std::string& path, const OutputWriter& write,
                       const OutputFileOptions& opts) {
  // With noReplace nothing at path is ever followed or replaced.
  auto place = locateOutput(path, !opts.noReplace, true);
  if (!place) return std::unexpected(place.error());
  if (opts.noReplace && place->exists) return Fail(existsError(path));
  const struct stat& st = place->st;
  const bool exists = place->exists;
  const std::string& target = place->shown;
  if (exists) VELMORA_TRY(checkPlanted(*place, st));
  if (exists && !S_ISREG(st.st_mode) && opts.regularOnly) {
    return Fail("output destination must be a regular file");
  }
  if (exists && S_ISDIR(st.st_mode)) return Fail(base::OsError("open", path, EISDIR));
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO is written where it is.
    auto fd = openInPlaceAt(*place, 0);
    if (!fd) return std::unexpected(fd.error());
    // What was opened is looked at again: the name may lead elsewhere by now.
    struct stat opened {};
    Status usable = ::fstat(*fd, &opened) == 0 ? checkPlanted(*place, opened)
                                               : Fail(osError("stat", target, errno));
    if (!usable) {
      ::close(*fd);
      return usable;
    }
    Status written = writeThrough(*fd, target, write);
    if (::close(*fd) != 0 && written && errno != EINTR) {
      return Fail(base::OsError("close", target, errno));
    }
    return written;
  }

  const std::string handle = handlePath(*place);
  auto shown = [&](Status s) -> Status {
    if (s) return s;
    return std::unexpected(shownError(std::move(s.error()), handle, *place));
  };
  const std::string dir = place->dir.empty() ? "." : place->dir;
  auto staged = StagedFile::Create(handle, opts.tempPrefix, opts.allowUnnamed, target);
  if (!staged) {
    return Fail(Error(fmt::format("create temporary file for {} in {}: {}", path, dir,
                                  staged.error().message())));
  }
  staged->DelayRename(opts.renameDelay);
  // An existing file keeps its mode (see keptMode); a new one gets the mode
  // asked for, less the umask. The staged file is removed on every road that
  // fails.
  const mode_t mode = exists ? keptMode(st) : (opts.newFileMode & ~currentUmask() & 0777);
  VELMORA_TRY(shown(staged->SetMode(mode)));
  VELMORA_TRY(shown(writeThrough(staged->fd(), staged->Name(), write)));
  auto committed = staged->Commit(inDir(handle, place->name), opts.noReplace);
  if (!committed && committed.error().Is(ErrOutputExists)) return Fail(existsError(path));
  return shown(committed);
}

Status WriteOutputFile(const std::string& path, std::string_view data,
                       const OutputFileOptions& opts) {
  return WriteOutputFile(
      path,
      [data](std::ostream& out) -> Status {
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        return Ok();
      },
      opts);
}

}  // namespace velmora::state
