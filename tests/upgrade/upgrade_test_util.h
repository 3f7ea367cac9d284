// Temporary directories, files and release archives for the upgrade tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "upgrade/settings.h"

// Plain http:// to loopback services needs a build with the test seams on.
#define REQUIRE_TEST_SEAMS() \
  if (!::velmora::upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams"

namespace velmora::upgrade::testutil {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = fs::temp_directory_path().string() + "/velmora-upgrade-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Make read-only directories removable again.
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::end(it); ++it) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data,
                      fs::perms mode = fs::perms(0755)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  fs::permissions(path, mode);
}

inline int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string Q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A gzip tar of the files under dir (paths relative to it, in the order given).
inline std::string TarGz(const std::string& dir, const std::string& members) {
  std::string out = dir + "/../archive-" + std::to_string(::getpid()) + ".tar.gz";
  if (Shell("tar -C " + Q(dir) + " -czf " + Q(out) + " " + members) != 0) {
    throw std::runtime_error("tar failed");
  }
  std::string bytes = ReadFile(out);
  fs::remove(out);
  return bytes;
}

// A zip of the files under dir.
inline std::string Zip(const std::string& dir, const std::string& members) {
  std::string out = dir + "/../archive-" + std::to_string(::getpid()) + ".zip";
  if (Shell("cd " + Q(dir) + " && python3 -m zipfile -c " + Q(out) + " " + members) != 0) {
    throw std::runtime_error("zip failed");
  }
  std::string bytes = ReadFile(out);
  fs::remove(out);
  return bytes;
}

}  // namespace velmora::upgrade::testutil
