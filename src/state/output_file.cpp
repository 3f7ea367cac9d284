#include "state/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/os_error.h"
#include "base/thread.h"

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

}  // namespace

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

static Error existsError(const std::string& path) {
  return Error::WithCause(fmt::format("{}: file already exists", path),
                          Error::From(ErrOutputExists));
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
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/" + opts.tempPrefix + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Fail(Error(
        fmt::format("create temporary file for {} in {}: {}", path, dir, base::ErrnoText(err))));
  }
  const std::string tmp = tmpl;
  bool open = true;
  auto abandon = [&](Status st) -> Status {
    if (open) ::close(fd);
    open = false;
    (void)::unlink(tmp.c_str());
    return st;
  };

  const mode_t mode = exists ? (st.st_mode & 07777) : (opts.newFileMode & ~currentUmask() & 0777);
  if (::fchmod(fd, mode) != 0) return abandon(Fail(base::OsError("chmod", tmp, errno)));
  if (auto w = writeThrough(fd, tmp, write); !w) return abandon(w);
  // Synced before the rename, so a crash never leaves a renamed but unwritten
  // file under the destination's name.
  if (::fsync(fd) != 0) return abandon(Fail(base::OsError("sync", tmp, errno)));
  open = false;
  if (::close(fd) != 0) return abandon(Fail(base::OsError("close", tmp, errno)));
  if (opts.noReplace) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err == EEXIST) return abandon(Fail(existsError(path)));
      return abandon(
          Fail(Error(fmt::format("rename {} {}: {}", tmp, target, base::ErrnoText(err)))));
    }
    return Ok();
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return abandon(Fail(Error(fmt::format("rename {} {}: {}", tmp, target, base::ErrnoText(err)))));
  }
  return Ok();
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
