// The lifecycle lock: one lock file per profile under the client's home
// directory, so an installation and the lifecycle commands of one profile
// never run at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/environ.h"
#include "base/error.h"

namespace velmora::install {

inline constexpr std::chrono::seconds lifecycleLockTimeout{10};

// <home>/locks/<profile>.lock (the locks directory is made, mode 0700); the
// home directory is found through env.
Result<std::string> installLockPath(const std::string& profile, const base::EnvLookup& env);

// Runs op while holding the profile's lock; the lock is released however op ends.
Status WithInstallLock(const std::string& profile, const base::EnvLookup& env,
                       const std::function<Status()>& op,
                       std::chrono::nanoseconds timeout = lifecycleLockTimeout);

}  // namespace velmora::install
