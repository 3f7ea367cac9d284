// The release check: which version a release tag holds, compared with the
// running build, and the hints shown when the release service cannot be
// reached.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/environ.h"
#include "base/error.h"
#include "net/context.h"
#include "upgrade/semver.h"

namespace velmora::upgrade {

struct UpgradeOutcome {
  bool UpdateAvailable = false;  // always set for a local archive
  std::optional<Version> Current;
  std::optional<Version> Latest;
  std::string Tag;
  std::string BaseURL;  // <release service>/tag/<tag>
  std::string AssetName;
  std::string ExecutableName;
  std::string LocalSource;
  std::string LocalBundle;
};

// "linux-amd64" for this build's host.
std::string HostPlatform();
// "velmora-<os>-<arch>.tar.gz" (".exe.zip" on Windows).
std::string HostAssetName();
// "velmora-<os>-<arch>" (".exe" on Windows).
std::string HostExecutableName();

// The running build's version from its stamp: "" and "dev" are 0.0.0-dev,
// "dev-x" is 0.0.0-dev-x, anything else loses one leading "v".
Result<Version> parseCurrentVersion(std::string_view gitVersion);

// The outcome of an install from a local archive: no versions, no network.
UpgradeOutcome buildLocalTarballOutcome(const std::string& tarball, const std::string& bundle);

struct ReleaseCheckOptions {
  std::string release_service_url;
  std::string git_version;
  std::chrono::milliseconds limit{10000};  // the lookup's deadline and HTTP time limit
  // The command's context: a signal ends the lookup at once with an error of
  // the cancellation kind reading "interrupted".
  net::Context ctx;
  // The variables the lookup's proxy is chosen from.
  base::EnvLookup lookup_env;
};

// Looks the tag up on the release service (on its own task, within the
// limit) and compares it with the running version.
Result<UpgradeOutcome> checkUpgrade(const std::string& tag, const ReleaseCheckOptions& opts);

// Turns a failed release check into a hint that ends with where to download
// the release by hand.
Error handleNetworkError(const Error& err, std::string_view releaseServiceURL);

}  // namespace velmora::upgrade
