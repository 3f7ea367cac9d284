/*
 * Turns a terminal flag and variables read through the caller's lookup into colour and cursor
 * decisions, and leaves descriptor work to the platform layer.
 */
#include "base/terminal.h"

#include <cstdio>

#include "base/platform.h"
#include "base/text.h"

namespace velmora::base {

void WriteWarning(std::string_view message) {
  // Joined first, so prefix, message and newline go out in one fwrite.
  std::string line = "Warning: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool IsTerminal(int fd) { return platform::IsTerminal(fd); }

ColorDepth DetectColorDepth(ColorPolicy policy, bool isTerminal, const EnvLookup& lookupEnv) {
  if (!isTerminal) return ColorDepth::kNone;
  if (!lookupEnv("NO_COLOR").empty()) return ColorDepth::kNone;
  const std::string term = lookupEnv("TERM");
  if (term == "dumb") return ColorDepth::kNone;
  if (policy == ColorPolicy::kNamedTerminal && term.empty()) return ColorDepth::kNone;
  const std::string colorterm = ToLower(lookupEnv("COLORTERM"));
  // COLORTERM outranks TERM: "TrueColor" with "xterm-256color" gives kTrueColor, not k256.
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorDepth::kTrueColor;
  if (term.find("256color") != std::string::npos) return ColorDepth::k256;
  return ColorDepth::k16;
}

ColorDepth OutputColorDepth(int fd, ColorPolicy policy, const EnvLookup& lookupEnv) {
  // The fd >= 0 test comes first, so -1 is never queried.
  return DetectColorDepth(policy, fd >= 0 && IsTerminal(fd), lookupEnv);
}

ColorDepth OutputColorDepth(StreamFd out, ColorPolicy policy, const EnvLookup& lookupEnv) {
  // Relies on the flag stored in out; the descriptor is not asked again.
  return DetectColorDepth(policy, out.terminal, lookupEnv);
}

bool CursorMovesEnabled(bool isTerminal, const EnvLookup& lookupEnv) {
  // Unlike colour, this ignores NO_COLOR, and an empty TERM still allows moves.
  return isTerminal && lookupEnv("TERM") != "dumb";
}

Result<std::string> ReadPasswordLine(int fd) { return platform::ReadPasswordLine(fd); }

}  // namespace velmora::base
