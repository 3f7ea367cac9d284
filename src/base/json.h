// The one JSON writer of command output: indented documents whose strings are
// escaped the way scripts reading our output expect (HTML-sensitive bytes as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced), floats
// in their shortest round-trip form and integers without a fraction.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace velmora::base
