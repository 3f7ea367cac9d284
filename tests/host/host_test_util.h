// Helpers shared by the host tests: environment overrides undone at scope
// exit, and a directory of program links for search-path tests.
#pragma once

#include <filesystem>
#include <string>

#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::host::testutil {

using ScopedEnv = velmora::testing::ScopedEnv;

// The helper program the runner tests drive.
inline std::string HostEcho() { return velmora::testing::BuiltProgram("host_echo"); }

// Links dir/name to the helper program. Run under a name other than
// "host_echo", the helper prints that name and its arguments, one per line.
inline void LinkHelper(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(HostEcho(), dir + "/" + name);
}

}  // namespace velmora::host::testutil
