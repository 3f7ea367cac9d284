/*
 * Measures nesting in one pass over the raw text, without building a tree or checking the syntax.
 * The JSON check counts brackets through ScanJSONBrackets; the TOML check has its own scan, which
 * steps over strings and comments and holds bracket depth and dotted key parts each to the limit.
 */
#include "base/nesting.h"

namespace velmora::base {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Status CheckJSONNesting(std::string_view text, int limit) {
  int depth = 0;
  const size_t stop = ScanJSONBrackets(text, 0, [&](size_t, bool opens) {
    if (opens) return ++depth > limit;
    // Stopping at zero keeps stray closers from offsetting later openers.
    if (depth > 0) --depth;
    return false;
  });
  // The scan ends early only when the callback returned true: with limit 2, "[[[" stops at index
  // 2, below the size 3.
  if (stop < text.size()) return Failf("JSON nesting exceeds {} levels", limit);
  return Ok();
}

Status CheckTOMLNesting(std::string_view text, int limit) {
  int depth = 0;  // open arrays, inline tables and table headers
  int parts = 1;  // dotted parts of the key being read
  auto tooDeep = [&] { return Failf("TOML nesting exceeds {} levels", limit); };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      const bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
      size_t j = i + close.size();
      for (; j < text.size(); ++j) {
        // Only double-quoted strings have escapes; in single quotes a backslash is plain text.
        if (c == '"' && text[j] == '\\') {
          ++j;
          continue;
        }
        if (!multi && text[j] == '\n') break;
        if (text.substr(j, close.size()) == close) break;
      }
      i = j + close.size() - 1;
      continue;
    }
    switch (c) {
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        // The loop's own increment skips the newline, so its reset happens here.
        parts = 1;
        break;
      case '[':
      case '{':
        if (++depth > limit) return tooDeep();
        parts = 1;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        parts = 1;
        break;
      case '.':
        // A decimal point between digits belongs to a number.
        if (i > 0 && i + 1 < text.size() && isDigit(text[i - 1]) && isDigit(text[i + 1])) break;
        // Dots separate parts: "a.b.c" counts 3, so with limit 64 the 64th dot is refused.
        if (++parts > limit) return tooDeep();
        break;
      case '=':
      case ',':
      case '\n':
        parts = 1;
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace velmora::base
