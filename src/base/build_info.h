// Build stamps fixed when the build is configured.
#pragma once

namespace velmora::build {
extern const char* const kVersion;  // "v1.2.3"
extern const char* const kCommit;   // seven hexadecimal digits
}  // namespace velmora::build
