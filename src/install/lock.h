// The lifecycle lock: one lock file per profile under the client's home
// directory, so an installation and the lifecycle commands of one profile
// never run at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmora::install {

inline constexpr std::chrono::seconds lifecycleLockTimeout{10};

// <home>/locks/<profile>.lock (the locks directory is made, mode 0700).
Result<std::string> installLockPath(const std::string& profile);

// Runs op while holding the profile's lock; the lock is released however op ends.
Status WithInstallLock(const std::string& profile, const std::function<Status()>& op,
                       std::chrono::nanoseconds timeout = lifecycleLockTimeout);

}  // namespace velmora::install
