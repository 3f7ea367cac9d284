// Semantic versions: parsing with a leading "v" and missing numbers, and the
// precedence of Semantic Versioning 2.0.0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::upgrade {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string prerelease;  // dot-separated identifiers, without the "-"
  std::string build;       // without the "+"; ignored by comparisons

  // The canonical text: major.minor.patch[-prerelease][+build], no "v".
  std::string String() const;
};

// Parses "1.2.3", "v1.2", "1", "1.0.0-rc.1+build.5". Each number is decimal
// without leading zeros; pre-release identifiers are [0-9A-Za-z-]+ and
// numeric ones have no leading zeros; build identifiers are [0-9A-Za-z-]+.
Result<Version> ParseVersion(std::string_view text);

// A release's version as the release service's text and the release tags
// write it: a leading "server-v" is dropped, then parsed as above
// ("server-v1.4.0", "v1.4.0" and "1.4.0" are all 1.4.0).
Result<Version> ParseReleaseVersion(std::string_view text);

// Precedence: negative, zero or positive. A pre-release sorts before its
// release; build metadata is ignored.
int CompareVersions(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return CompareVersions(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return CompareVersions(a, b) > 0; }
// Equal precedence (build metadata ignored).
inline bool operator==(const Version& a, const Version& b) { return CompareVersions(a, b) == 0; }

// The version as shown to users: 0.0.0-<pre> shows as <pre> alone ("dev");
// anything else as its canonical text.
std::string formatVersionForDisplay(const Version& v);

}  // namespace velmora::upgrade
