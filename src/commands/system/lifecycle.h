// What `system upgrade` asks of the CLI's own release check.
#pragma once

#include <functional>
#include <string>

#include "base/environ.h"
#include "base/error.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::commands {

struct CLIVersionCheck {
  bool UpdateAvailable = false;
  std::string Current;  // both as shown to users
  std::string Latest;
};

// The release check `system upgrade` runs unless --skip-cli-check (when the
// command's environment puts none in place): the self-upgrade's check of the
// tag "latest" against the running version, ended at once by ctx's
// cancellation.
Result<CLIVersionCheck> CheckLatestCLIVersion(const std::string& gitVersion,
                                              const base::EnvLookup& env, const net::Context& ctx);

// The environment's seam for that check, given the running version; without
// one, CheckLatestCLIVersion.
struct CLIVersionCheckSeam {
  std::function<Result<CLIVersionCheck>(const std::string& gitVersion)> check;
};

}  // namespace velmora::commands
