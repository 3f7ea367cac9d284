// The one JSON reader of input and the one JSON writer of command output: indented documents whose
// strings are escaped the way scripts reading our output expect (HTML-sensitive bytes as \u003c
// \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced), floats in their shortest
// round-trip form and integers without a fraction. C1 controls and the bidirectional format
// characters are written as \uXXXX escapes too: the same value, safe on a terminal.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace velmora::base {

struct JSONStyle {
  int indent = 2;          // spaces per level; negative: one line, no blanks
  bool escapeHTML = true;  // <, > and & as \u003c, \u003e, \u0026
};

// The document followed by one newline.
std::string WriteJSON(const nlohmann::ordered_json& doc, JSONStyle style = {});
std::string WriteJSON(const nlohmann::json& doc, JSONStyle style = {});

// One JSON string literal, quotes included.
std::string JSONString(std::string_view s, bool escapeHTML = true);

// Marks a ParseJSON error that is a syntax error (its text is the parser's,
// "[json.exception.parse_error.101] ..."), as opposed to input nested too deep.
inline constexpr Sentinel ErrJSONSyntax{"invalid JSON"};

// Parses text as one JSON document. Every JSON that a flag, a file or another
// program gives goes through here: nesting deeper than kMaxJSONDepth is
// refused before the parser sees it ("JSON nesting exceeds 512 levels"), so
// that no later recursive walk over the tree can overflow the stack.
Result<nlohmann::json> ParseJSON(std::string_view text);

// ParseJSON for callers that only tell usable input from unusable: a
// discarded value (is_discarded()) on any error.
nlohmann::json ParseJSONOrDiscarded(std::string_view text);

// The parser's message without its "[json.exception...] " tag.
std::string_view JSONErrorReason(std::string_view what);

}  // namespace velmora::base
