/*
 * Takes and releases the run lock with flock: a successful try hands the descriptor to a HeldLock,
 * which unlocks and closes it, while a failed try closes it here, so the caller must not close fd
 * itself in either case.
 */
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/os_error.h"
#include "quickstart/receipts_platform.h"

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
  // Cleared even when close failed, so the destructor does not close a reused number.
  fd_ = -1;
  if (rc != 0) return Fail(base::OsError("close", "operation lock", errno));
  return Ok();
}

Result<LockOutcome> TryLockFile(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    LockOutcome out;
    out.acquired = true;
    out.held = HeldLock(fd);
    return out;
  }
  // Saved first, because the close below may overwrite errno.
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

}  // namespace velmora::quickstart::platform
