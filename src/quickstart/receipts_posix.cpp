#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"
#include "quickstart/receipts_platform.h"
#include "state/files.h"

namespace velmora::quickstart::platform {

HeldLock& HeldLock::operator=(HeldLock&& o) noexcept {
  if (this != &o) {
    (void)Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Status HeldLock::Release() {
  if (fd_ < 0) return Ok();
  (void)::flock(fd_, LOCK_UN);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(base::OsError("close", "operation lock", errno));
  return Ok();
}

Result<LockOutcome> TryLockFile(const std::string& path) {
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  // Running as root for a sudo caller, a planted link must not redirect the
  // lock file.
  if (state::RunningAsRootForSudoCaller()) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return WrapErr("lock quick-start run", base::OsError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    LockOutcome out;
    out.acquired = true;
    out.held = HeldLock(fd);
    return out;
  }
  const int lockErr = errno;
  std::optional<Error> closeErr;
  if (::close(fd) != 0) closeErr = base::OsError("close", path, errno);
  if (lockErr == EWOULDBLOCK) {
    LockOutcome out;
    out.closeError = closeErr;
    return out;
  }
  std::string cause = base::OsErrorText("flock", path, lockErr);
  if (closeErr) cause += "\n" + closeErr->message();
  return WrapErr("lock quick-start run", Error(cause));
}

Result<std::string> ReadCapped(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Error e = base::OsError("open", path, err);
    if (err == ENOENT) e.set_kind(ErrorKind::kNotFound);
    return Fail(e);
  }
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof(buf), limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = base::OsError("read", path, errno);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velmora::quickstart::platform
