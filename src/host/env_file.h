// Environment files (KEY=VALUE lines, an optional "export" in front, "#"
// comments): which keys a file defines, and appending missing defaults
// without touching what is there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// What keeps a value out of an environment file, in words ("a line break",
// "a backslash at its end", ...), or nothing when some KEY=VALUE line reads
// back as the value unchanged. A line break ends the line; a value that needs
// quoting is single-quoted, and there a backslash escapes a quote, so a
// backslash before a single quote or at the end cannot be written.
std::optional<std::string> EnvValueFault(std::string_view value);

// The KEY=VALUE line (line feed included) that reads back as value: bare when
// nothing in it is special, single-quoted when Compose would interpolate it,
// cut it at a comment, unquote it or trim it. A value EnvValueFault refuses
// is an error naming the key, never the value.
Result<std::string> EnvFileLine(std::string_view key, std::string_view value);

}  // namespace velmora::host
