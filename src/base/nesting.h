// Limits on the nesting of parsed input, checked on the text before a
// recursive parser or converter sees it, so that deep input is refused with a
// message instead of overflowing the stack.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

inline constexpr int kMaxJSONDepth = 512;  // arrays and objects (JSON, YAML)
inline constexpr int kMaxTOMLDepth = 64;   // tables, dotted key parts, arrays, inline tables

// Walks text from `from` outside JSON strings and calls bracket(i, opens)
// at every '[', '{', ']' and '}' (opens: one of the first two); returning
// true stops the walk there. The index it stopped at, or text.size().
template <typename Bracket>
size_t ScanJSONBrackets(std::string_view text, size_t from, Bracket&& bracket) {
  bool in_string = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{' || c == ']' || c == '}') && bracket(i, c == '[' || c == '{')) {
      return i;
    }
  }
  return text.size();
}

// "JSON nesting exceeds 512 levels" when arrays and objects nest deeper than
// limit (strings are skipped).
Status CheckJSONNesting(std::string_view text, int limit = kMaxJSONDepth);

// "TOML nesting exceeds 64 levels" when a key has more dotted parts than
// limit, or arrays and inline tables nest deeper (strings and comments are
// skipped).
Status CheckTOMLNesting(std::string_view text, int limit = kMaxTOMLDepth);

}  // namespace velmora::base
