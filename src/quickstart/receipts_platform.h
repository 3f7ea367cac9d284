// The host calls under the receipt store that differ between platforms: the
// non-waiting operation lock. Internal to the store.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace velmora::quickstart::platform {

// An open lock file holding its lock until Release (or destruction).
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldLock& operator=(HeldLock&& o) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { (void)Release(); }
  // Unlocks and closes; a close failure is returned. Later calls do nothing.
  Status Release();

 private:
  int fd_ = -1;
};

struct LockOutcome {
  bool acquired = false;
  HeldLock held;                    // when acquired
  std::optional<Error> closeError;  // when not acquired and closing failed
};

// Tries once to lock the open lock file fd (named path) exclusively; the
// descriptor is taken over. Busy: acquired false. Any other failure: "lock
// quick-start run: <cause>".
Result<LockOutcome> TryLockFile(int fd, const std::string& path);

}  // namespace velmora::quickstart::platform
