// Reading a command's content from a file, inline text or standard input
// under a size cap, the media type of a file name, and file-name cleaning:
// shared by the memory and extension commands.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::commands::shared {

// The largest content readContent accepts from the commands that upload (1 GiB).
inline constexpr int64_t maxSize = 1073741824;

// The content from the file (when path is not empty), else the inline text
// (when not empty), else the command's input `in` read to its end; at most
// limit bytes. A file that fails to close is warned about on err.
Result<std::string> readContent(std::istream& in, std::ostream& err, const std::string& filePath,
                                const std::string& inlineText, int64_t limit);

// The media type for a file name's extension; "application/octet-stream" when
// there is none or it is not known. Never empty.
std::string inferContentTypeFromFileName(std::string_view name);
// The file the host's media-type registrations are read from, when present
// ("/etc/mime.types"; the environment variable VELMORA_MIME_TYPES_FILE
// replaces it, an empty value meaning none). Read once, on first use.
std::string mimeTypesFilePath();

// A file-system-safe name: trimmed, path and shell-special characters turned
// into "_"; "memory" when nothing is left.
std::string sanitizeFilename(std::string_view name);

}  // namespace velmora::commands::shared
