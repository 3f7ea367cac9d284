// How many terminal cells text takes, and padding by it, for every table and
// aligned column the program prints.
#pragma once

#include <string>
#include <string_view>

namespace velmora::base {

// Cells of one character: 0 for control characters, combining marks and
// zero-width characters, 2 for East Asian wide and full-width characters and
// emoji, 1 for the rest.
int RuneWidth(char32_t r);

// Cells of a text, by RuneWidth; a byte of invalid UTF-8 counts 1.
int DisplayWidth(std::string_view s);

// The text followed (PadRight) or preceded (PadLeft) by blanks up to width
// cells; a wider text comes back unchanged, never cut.
std::string PadRight(std::string_view s, int width);
std::string PadLeft(std::string_view s, int width);

}  // namespace velmora::base
