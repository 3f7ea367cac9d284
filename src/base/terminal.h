// The process's terminal: replaceable hooks that handlers use so that tests can
// run them against fakes, and the one check for coloured output.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace velmora::base {

// True when standard input is an interactive terminal.
extern std::function<bool()> stdinIsTTY;

// Prints "Warning: " + message + "\n" on standard error. Use Warn to format.
extern std::function<void(std::string_view message)> warnFunc;

// Reads one line from the terminal on standard input without echoing it; the
// line end is not part of the result.
extern std::function<Result<std::string>()> promptReader;

// Standard input (std::cin unless replaced).
extern std::istream* stdinReader;

template <typename... Args>
void Warn(fmt::format_string<Args...> f, Args&&... args) {
  warnFunc(fmt::format(f, std::forward<Args>(args)...));
}

// True when fd refers to a terminal.
bool IsTerminal(int fd);

// Colour and other terminal effects on fd: off when NO_COLOR is set and not
// empty, when TERM is "dumb", or when fd is not a terminal.
bool ColorEnabled(int fd);

// Reads one line from fd with echo switched off, restoring the terminal's
// settings afterwards. Carriage returns are dropped, a backspace removes the
// byte before it; end of input ends a non-empty line and fails an empty one.
Result<std::string> ReadPasswordLine(int fd);

}  // namespace velmora::base
