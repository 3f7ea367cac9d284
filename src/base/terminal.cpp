#include "base/terminal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/platform.h"

namespace velmora::base {

void WriteWarning(std::string_view message) {
  std::string line = "Warning: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::istream* stdinReader = &std::cin;

bool IsTerminal(int fd) { return platform::IsTerminal(fd); }

bool ColorEnabled(int fd) {
  if (const char* v = std::getenv("NO_COLOR"); v != nullptr && *v != '\0') return false;
  if (const char* t = std::getenv("TERM"); t != nullptr && std::string_view(t) == "dumb") {
    return false;
  }
  return IsTerminal(fd);
}

bool CursorMovesEnabled(int fd) {
  if (const char* t = std::getenv("TERM"); t != nullptr && std::string_view(t) == "dumb") {
    return false;
  }
  return IsTerminal(fd);
}

Result<std::string> ReadPasswordLine(int fd) { return platform::ReadPasswordLine(fd); }

}  // namespace velmora::base
