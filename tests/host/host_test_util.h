// Helpers shared by the host tests: environment overrides undone at scope
// exit, and a directory of program links for search-path tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/run.h"

namespace velmora::host::testutil {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The helper program the runner tests drive.
inline std::string HostEcho() { return velmora::testing::BuiltProgram("host_echo"); }

// Links dir/name to the helper program. Run under a name other than
// "host_echo", the helper prints that name and its arguments, one per line.
inline void LinkHelper(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(HostEcho(), dir + "/" + name);
}

}  // namespace velmora::host::testutil
