// Path text helpers and directory creation shared by the file layer's
// sources. Internal to the state module.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmora::state::pathutil {

std::string JoinPath(std::string_view dir, std::string_view name);
// "." for a bare name, "/" at the top.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// Creates dir and its missing parents with mode (before the umask), links
// followed; each directory made is handed to ids when given.
Status MakeDirs(const std::string& dir, mode_t mode,
                const std::optional<std::pair<int64_t, int64_t>>& ids);

}  // namespace velmora::state::pathutil
