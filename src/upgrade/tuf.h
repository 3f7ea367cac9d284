// The trusted root of release verification, obtained over TUF.
#pragma once

#include <string>

#include "base/environ.h"
#include "base/error.h"

namespace velmora::upgrade {

struct UpgradeSettings;

// Refreshes the TUF metadata from the repository of the settings (starting
// from the cached root, else the embedded one), then returns the
// trusted_root.json target, fetched or from the cache when its hashes still
// match the verified targets metadata.
Result<std::string> FetchTrustedRoot(const UpgradeSettings& settings, const base::EnvLookup& env);

}  // namespace velmora::upgrade
