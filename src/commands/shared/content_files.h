// Reading a command's content from a file, inline text or standard input
// under a size cap, the media type of a file name, and file-name cleaning:
// shared by the memory and extension commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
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

// The media types of file names' extensions: a built-in table, which the
// host's registrations extend and override.
class MediaTypes {
 public:
  // The built-in table.
  MediaTypes();
  // Adds registrations written as /etc/mime.types writes them: a type, then
  // the extensions it has (without the dot); "#" starts a comment.
  void AddRegistrations(std::string_view text);
  // The type for a file name's extension (its exact case first, then any
  // case), without parameters; "application/octet-stream" when there is
  // none or it is not known. Never empty.
  std::string ForFileName(std::string_view name) const;

 private:
  void add(const std::string& ext, const std::string& type);

  std::map<std::string, std::string> exact_;  // ".ext" -> type
  std::map<std::string, std::string> lower_;  // ".ext" lower-cased -> type
};

// The largest table of host registrations read (1 MiB).
inline constexpr size_t mediaTypesMaxBytes = 1048576;

// The built-in table and the host's registrations in the file path names
// (none when path is empty), read with the rights of the user the program
// acts for. A file that cannot be read adds nothing; one larger than
// mediaTypesMaxBytes adds nothing either, and warn is told why, naming it.
std::shared_ptr<const MediaTypes> LoadMediaTypes(const std::string& path,
                                                 const std::function<void(std::string_view)>& warn);

// types.ForFileName(name).
std::string inferContentTypeFromFileName(std::string_view name, const MediaTypes& types);

// A file-system-safe name: trimmed, path and shell-special characters turned
// into "_"; "memory" when nothing is left.
std::string sanitizeFilename(std::string_view name);

}  // namespace velmora::commands::shared
