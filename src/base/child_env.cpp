/*
 * Copies pointers to the process's environment entries, leaving out those whose name is listed as
 * secret.
 */
#include "base/child_env.h"

#include <algorithm>

extern char** environ;

namespace velmora::base {

bool IsSecretEntry(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(kSecretVariables.begin(), kSecretVariables.end(), name) !=
         kSecretVariables.end();
}

ChildEnvironment::ChildEnvironment() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!IsSecretEntry(*e)) entries_.push_back(*e);
  }
  // execve and posix_spawn find the end of the array by this null.
  entries_.push_back(nullptr);
}

}  // namespace velmora::base
