/*
 * Reads variables with getenv, whose null for an unset name becomes an empty string or false.
 */
#include "base/environ.h"

#include <cstdlib>

namespace velmora::base {

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool ProcessEnvIsSet(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace velmora::base
