// Reading the environment through a function a caller hands down, so that
// a library reads only what its caller lets it see and a test can give it
// the variables of its case without touching the process's own.
#pragma once

#include <functional>
#include <string>

namespace velmora::base {

// The value of an environment variable ("" when it is not set).
using EnvLookup = std::function<std::string(const char* name)>;

// Whether an environment variable is set (to any value, the empty one too),
// for the few settings where an empty value means something of its own.
using EnvIsSet = std::function<bool(const char* name)>;

// The process's own environment, as an EnvLookup and an EnvIsSet.
std::string ProcessEnv(const char* name);
bool ProcessEnvIsSet(const char* name);

}  // namespace velmora::base
