// The trusted root of release verification, obtained over TUF.
#pragma once

#include <string>

#include "base/environ.h"
#include "base/error.h"
#include "net/context.h"

namespace velmora::upgrade {

struct UpgradeSettings;

// Refreshes the TUF metadata from the repository of the settings (starting
// from the cached root, else the embedded one), then returns the
// trusted_root.json target, fetched or from the cache when its hashes still
// match the verified targets metadata. Every request takes ctx, the
// command's context: its cancellation ends the fetch at once ("interrupted"
// for a signal).
Result<std::string> FetchTrustedRoot(const UpgradeSettings& settings, const base::EnvLookup& env,
                                     const net::Context& ctx);

}  // namespace velmora::upgrade
