// The one wording of operating-system errors: the system's reason in lower
// case ("no such file or directory"), after the operation and the path it
// was applied to ("open notes.txt: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// The system's text for errno err, first letter in lower case.
std::string ErrnoText(int err);

// "op path: reason".
std::string OsErrorText(std::string_view op, std::string_view path, int err);

// OsErrorText as an error value.
Error OsError(std::string_view op, std::string_view path, int err);

}  // namespace velmora::base
