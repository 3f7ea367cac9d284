// The process's terminal: the checks for a terminal and for coloured output,
// the hidden line read, and warnings on standard error.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace velmora::base {

// Standard input (std::cin unless replaced).
extern std::istream* stdinReader;

// Writes "Warning: " + message + "\n" on standard error at once.
void WriteWarning(std::string_view message);

template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  WriteWarning(fmt::format(f, std::forward<Args>(args)...));
}

// True when fd refers to a terminal.
bool IsTerminal(int fd);

// Colour and other terminal effects on fd: off when NO_COLOR is set and not
// empty, when TERM is "dumb", or when fd is not a terminal.
bool ColorEnabled(int fd);

// Whether a screen may move the cursor on fd to redraw in place: fd is a
// terminal and TERM is not "dumb".
bool CursorMovesEnabled(int fd);

// Reads one line from fd with echo switched off, restoring the terminal's
// settings afterwards. Carriage returns are dropped, a backspace removes the
// byte before it; end of input ends a non-empty line and fails an empty one.
Result<std::string> ReadPasswordLine(int fd);

}  // namespace velmora::base
