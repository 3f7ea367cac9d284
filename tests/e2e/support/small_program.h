// The built program without its debugging sections, for tests that copy it
// (an upgrade backs the copy up): made once per test run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/run.h"

namespace velmora::testing {

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline const std::string& SmallVelmora() {
  static TempDir dir;
  static const std::string path = [] {
    std::string out = dir / "velmora";
    std::string cmd = "objcopy --strip-debug " + ShellQuote(BuiltProgram("velmora")) + " " +
                      ShellQuote(out) + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::filesystem::copy_file(BuiltProgram("velmora"), out);
    return out;
  }();
  return path;
}

}  // namespace velmora::testing
