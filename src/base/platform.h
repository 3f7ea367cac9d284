// What differs between operating systems, behind one small interface.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace velmora::base::platform {

// n bytes from the kernel's random source.
Result<std::string> ReadRandom(size_t n);

bool IsTerminal(int fd);

// One line from the terminal on fd with echo off; see base::ReadPasswordLine.
Result<std::string> ReadPasswordLine(int fd);

}  // namespace velmora::base::platform
