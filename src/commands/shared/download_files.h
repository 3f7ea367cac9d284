// Writing a downloaded file: names chosen by a server reduced to a safe base
// name, and the two ways of putting the bytes in place, both through a
// synced temporary file so that a file is there whole or not at all.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::commands::shared {

// A server-chosen name as a file name in the current directory: cleaned by
// sanitizeFilename, a leading dot replaced by "_"; the fallback (cleaned the
// same way) when the name is empty, "." or "..", holds a control character
// (C0, DEL, C1, a bidirectional format character or invalid UTF-8) or is
// longer than 255 bytes. Every command that writes a file under a name its
// server chose takes the name from here.
std::string safeServerFileName(std::string_view name, std::string_view fallback);

// Writes data to a new file at path (mode 0644 less the umask) and never
// replaces an existing one: the error then names the path and suggests -o.
// allowUnnamed lets the temporary file be unnamed (state::StagedFile).
Status writeNewFileNoReplace(const std::string& path, std::string_view data,
                             bool allowUnnamed = true);

// Writes data to a path the user named: a regular file or a new path is
// replaced through a temporary file and a rename in its directory, a symlink
// is followed and its target replaced, an existing device or FIFO is written
// in place.
Status writeUserNamedFile(const std::string& path, std::string_view data, bool allowUnnamed = true);

}  // namespace velmora::commands::shared
