// The parsers of `system purge-jobs`: the cutoff (an RFC 3339 time or an age
// with days and weeks), the extended duration syntax and the status filters.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace velmora::commands::system {

// The smallest accepted age of the cutoff.
inline constexpr std::chrono::hours minPurgeRetention{1};

// Terms of digits and one unit letter (s, m, h, d, w in either case), added up.
Result<std::chrono::nanoseconds> parseExtendedDuration(std::string_view text);

struct OlderThan {
  base::Timestamp cutoff;    // UTC
  std::string durationSpec;  // the trimmed text when it was a duration, else ""
};
Result<OlderThan> parseOlderThanSpec(std::string_view text, base::Timestamp now);

struct StatusFilters {
  std::vector<int> wire;              // sorted by enum value; empty for the default
  std::vector<std::string> displays;  // sorted alphabetically
  bool defaults = false;
};
Result<StatusFilters> parseStatusFilters(const std::vector<std::string>& values);

}  // namespace velmora::commands::system
