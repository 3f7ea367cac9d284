// Unicode classification used by quoting.
#pragma once

namespace velmora::base {

// True for letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrintRune(char32_t r);

}  // namespace velmora::base
