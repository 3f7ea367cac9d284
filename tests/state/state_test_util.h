// Small helpers shared by the state tests: environment overrides undone at
// scope exit, directory listings and file modes.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/scoped_env.h"

namespace velmora::state::testutil {

using ScopedEnv = velmora::testing::ScopedEnv;

// Names in a directory, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Permission bits of a path (not following a link); -1 when missing.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline bool IsRoot() { return ::geteuid() == 0; }

}  // namespace velmora::state::testutil
