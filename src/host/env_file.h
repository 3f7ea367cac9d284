// Environment files (KEY=VALUE lines, an optional "export" in front, "#"
// comments): which keys a file defines, and appending missing defaults
// without touching what is there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

// One default for MergeMissingEnvDefaults.
struct EnvEntry {
  std::string Key;
  std::string Value;
};

// True when a line of content (split at every "\n") sets key; case-sensitive.
bool EnvFileDefinesKey(std::string_view content, std::string_view key);

struct MergedEnv {
  std::string content;
  std::vector<std::string> added;  // the keys appended, in order
};

// Appends, under a "# <provenance>" comment after an empty line, one KEY=VALUE
// line per default whose key content does not define yet. With nothing
// missing the content comes back unchanged and no keys.
MergedEnv MergeMissingEnvDefaults(std::string_view content, const std::vector<EnvEntry>& defaults,
                                  std::string_view provenance);

}  // namespace velmora::host
