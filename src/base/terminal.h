// The process's terminal: the checks for a terminal and for coloured output,
// the hidden line read, and warnings on standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// Writes "Warning: " + message + "\n" on standard error at once.
void WriteWarning(std::string_view message);

// True when fd refers to a terminal.
bool IsTerminal(int fd);

// What a stream reads from or writes to: the file descriptor under it (-1
// when it has none, as a string stream) and whether that is a terminal.
// Whoever hands a stream over says this; nothing guesses it from the stream.
struct StreamFd {
  int fd = -1;
  bool terminal = false;

  // fd, and whether it is a terminal now.
  static StreamFd Of(int fd) { return {fd, IsTerminal(fd)}; }
};

// The environment as the terminal checks read it: a variable's value, "" when
// it is unset.
using EnvLookup = std::function<std::string(const char* name)>;

// How many colours an output takes.
enum class ColorDepth { kNone, k16, k256, kTrueColor };

// Which terminals take colour at all.
enum class ColorPolicy {
  // Any terminal, unless NO_COLOR is set and not empty or TERM is "dumb".
  kTerminal,
  // As kTerminal, and TERM must be set and not empty (the installer's loggers).
  kNamedTerminal,
};

// The one decision on colour: none when the output is no terminal, NO_COLOR is
// set and not empty, or TERM is "dumb" (under kNamedTerminal also when TERM is
// unset or empty); otherwise true colour when COLORTERM is "truecolor" or
// "24bit" (in any case), 256 colours when TERM names a 256-colour terminal,
// else 16. The variables are read through lookupEnv.
ColorDepth DetectColorDepth(ColorPolicy policy, bool isTerminal, const EnvLookup& lookupEnv);

// The same for output on fd (-1: no terminal).
ColorDepth OutputColorDepth(int fd, ColorPolicy policy, const EnvLookup& lookupEnv);
// The same for output on a stream, a terminal as out says.
ColorDepth OutputColorDepth(StreamFd out, ColorPolicy policy, const EnvLookup& lookupEnv);

// Whether a screen may move the cursor to redraw in place: the output is a
// terminal and TERM is not "dumb".
bool CursorMovesEnabled(bool isTerminal, const EnvLookup& lookupEnv);

// Reads one line from fd with echo switched off, restoring the terminal's
// settings afterwards. Carriage returns are dropped, a backspace removes the
// byte before it; end of input ends a non-empty line and fails an empty one.
Result<std::string> ReadPasswordLine(int fd);

}  // namespace velmora::base
