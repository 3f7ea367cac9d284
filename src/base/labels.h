// "key=value" labels given on the command line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::base {

// Splits each item at its first "="; the key is trimmed of white space, the
// value is kept as is. A later item with the same key wins.
Result<std::map<std::string, std::string>> parseLabels(const std::vector<std::string>& items);

}  // namespace velmora::base
