/*
 * Builds a sorted map from the items and stops at the first bad one, so the caller gets the whole
 * map or an error.
 */
#include "base/labels.h"

#include <string_view>

#include "base/text.h"

namespace velmora::base {

Result<std::map<std::string, std::string>> parseLabels(const std::vector<std::string>& items) {
  std::map<std::string, std::string> labels;
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return Failf("invalid label format: {} (should be key=value)", item);
    }
    const std::string_view key = TrimSpace(std::string_view(item).substr(0, eq));
    if (key.empty()) return Failf("label key cannot be empty in '{}'", item);
    // " a =b=c" stores "b=c" under "a"; "a=" stores an empty value.
    labels[std::string(key)] = item.substr(eq + 1);
  }
  return labels;
}

}  // namespace velmora::base
