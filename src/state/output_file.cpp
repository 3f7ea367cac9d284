#include "state/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/os_error.h"
#include "base/thread.h"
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

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Opens an existing device or FIFO for writing; an open the interrupt broke
// off ends.
Result<int> openInPlace(const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return fd;
    if (errno == EINTR && !base::Interrupted()) continue;
    return Fail(osError("open", path, errno));
  }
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

bool UnnamedStagingAllowed(const base::EnvLookup& lookupEnv) {
  if (!VELMORA_TEST_SEAMS || !lookupEnv) return true;
  return lookupEnv("VELMORA_TEST_NO_TMPFILE").empty();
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
      slot_(o.slot_) {
  o.fd_ = -1;
  o.committed_ = true;
  o.path_.clear();
  o.slot_ = -1;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !path_.empty()) {
    (void)::unlink(path_.c_str());
    base::UntrackTempFile(slot_);
  }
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
  int fd = CreateStagingFile(dir, prefix, path);
  if (fd < 0) return Fail(Error(base::ErrnoText(-fd)));
  const int slot = base::TrackTempFile(path.c_str());
  return StagedFile(fd, false, dir, std::string(prefix), std::move(path), std::move(label), slot);
}

Status StagedFile::SetMode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Fail(base::OsError("chmod", Name(), errno));
  return Ok();
}

Status StagedFile::closeFile() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return Fail(base::OsError("close", Name(), errno));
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
    for (int attempt = 0;; ++attempt) {
      std::string name = inDir(dir_, prefix_ + StagingSuffix());
      if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        slot_ = base::TrackTempFile(name.c_str());
        path_ = std::move(name);
        unnamed_ = false;
        break;
      }
      const int err = errno;
      if (err != EEXIST || attempt >= 100) {
        return Fail(Error(fmt::format("link {} {}: {}", label_, name, base::ErrnoText(err))));
      }
    }
  }
  VELMORA_TRY(closeFile());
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
  return Ok();
}

Status FdOutBuf::Err() const {
  if (errno_ == 0) return Ok();
  return Fail(osError("write", name_, errno_));
}

FdOutBuf::FdOutBuf(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat st {};
  mayBlock_ = ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

std::streamsize FdOutBuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    size_t chunk = static_cast<size_t>(n - done);
    if (mayBlock_) {
      if (base::Interrupted()) {
        errno_ = EINTR;
        break;
      }
      struct pollfd p {
        fd_, POLLOUT, 0
      };
      int ready = ::poll(&p, 1, 100);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      // A pipe that polls writable has room for one page.
      chunk = std::min<size_t>(chunk, PIPE_BUF);
    }
    ssize_t w = ::write(fd_, s + done, chunk);
    if (w < 0 && errno == EINTR && !base::Interrupted()) continue;
    if (w <= 0) {
      errno_ = w < 0 ? errno : EIO;
      break;
    }
    done += w;
  }
  return done;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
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

Status WriteOutputFile(const std::string& path, const OutputWriter& write,
                       const OutputFileOptions& opts) {
  std::string target = path;
  if (opts.noReplace) {
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0) return Fail(existsError(path));
    if (errno != ENOENT) return Fail(base::OsError("lstat", path, errno));
  } else {
    auto resolved = ResolveSymlinkTarget(path);
    if (!resolved) return std::unexpected(resolved.error());
    target = *resolved;
  }

  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(base::OsError("stat", target, errno));
  if (exists && !S_ISREG(st.st_mode) && opts.regularOnly) {
    return Fail("output destination must be a regular file");
  }
  if (exists && S_ISDIR(st.st_mode)) return Fail(base::OsError("open", path, EISDIR));
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO is written where it is.
    auto fd = openInPlace(target);
    if (!fd) return std::unexpected(fd.error());
    Status written = writeThrough(*fd, target, write);
    if (::close(*fd) != 0 && written && errno != EINTR) {
      return Fail(base::OsError("close", target, errno));
    }
    return written;
  }

  const std::string dir = dirOf(target);
  auto staged = StagedFile::Create(dir, opts.tempPrefix, opts.allowUnnamed, target);
  if (!staged) {
    return Fail(Error(fmt::format("create temporary file for {} in {}: {}", path, dir,
                                  staged.error().message())));
  }
  // An existing file keeps its mode; a new one gets the mode asked for, less
  // the umask. The staged file is removed on every road that fails.
  const mode_t mode = exists ? (st.st_mode & 07777) : (opts.newFileMode & ~currentUmask() & 0777);
  VELMORA_TRY(staged->SetMode(mode));
  VELMORA_TRY(writeThrough(staged->fd(), staged->Name(), write));
  return staged->Commit(target, opts.noReplace);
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
