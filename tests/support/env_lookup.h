// A fixed environment for code that reads variables through a lookup
// function, so that tests leave the process's environment alone.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/environ.h"

namespace velmora::testing {

// The variables given; every other one reads as unset ("").
inline base::EnvLookup FixedEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

}  // namespace velmora::testing
