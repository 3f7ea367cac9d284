/*
 * Converts between JSON text and nlohmann trees. Reading checks the nesting first, then parses and
 * turns the parser's exceptions into Result errors. Writing is one recursive walk that appends to
 * a single string and passes keys and string values through the same escaper; its stack use
 * follows the depth of the tree.
 */
#include "base/json.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/nesting.h"
#include "base/quoted.h"
#include "base/text.h"

namespace velmora::base {
namespace {

// A template because json and ordered_json are distinct types. depth is the level of v itself: the
// caller has already placed the indentation before v, so only children and closing brackets start
// new lines here.
template <typename J>
void Write(const J& v, const JSONStyle& style, int depth, std::string& out) {
  // A negative indent makes this a no-op, which keeps the document on one line. With indent 2, the
  // 1 in {"a":[1]} sits at depth 2 and gets four spaces.
  auto newline = [&](int d) {
    if (style.indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d * style.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += FormatJSONNumber(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      out += JSONString(v.template get_ref<const std::string&>(), style.escapeHTML);
      break;
    // JSON has no binary type, so the bytes are dropped and null keeps the output valid.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      // Leaving before the first newline call keeps an empty array as [] in the indented style
      // too.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Write(item, style, depth + 1, out);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        out += JSONString(it.key(), style.escapeHTML);
        out += style.indent < 0 ? ":" : ": ";
        Write(it.value(), style, depth + 1, out);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string JSONString(std::string_view s, bool escapeHTML) {
  std::string out;
  AppendQuoted(out, s, "\n\r\t", [escapeHTML](std::string& o, char32_t r, std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (r < 0x80) {
      if (r >= 0x20 && !(escapeHTML && (r == '<' || r == '>' || r == '&'))) return false;
      o += "\\u00";
      o.push_back(kHex[r >> 4]);
      o.push_back(kHex[r & 0xf]);
      return true;
    }
    // The raw length tells an invalid byte from a genuine U+FFFD, which takes three bytes in UTF-8
    // and is kept as it is.
    if (r == 0xFFFD && raw.size() == 1) {
      o += "\\ufffd";
      return true;
    }
    // Line and paragraph separators, C1 controls and the bidirectional
    // format characters: the same value, but nothing a terminal acts on.
    if (r == 0x2028 || r == 0x2029 || r < 0xA0 || IsBidiFormat(r)) {
      // ASCII has returned above, so the r < 0xA0 test matches just U+0080 to U+009F here.
      o += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
      return true;
    }
    return false;
  });
  return out;
}

std::string WriteJSON(const nlohmann::ordered_json& doc, JSONStyle style) {
  std::string out;
  Write(doc, style, 0, out);
  out.push_back('\n');
  return out;
}

std::string WriteJSON(const nlohmann::json& doc, JSONStyle style) {
  std::string out;
  Write(doc, style, 0, out);
  out.push_back('\n');
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  VELMORA_TRY(CheckJSONNesting(text));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The message keeps its tag; JSONErrorReason cuts it off for display.
    return Fail(Error::WithCause(e.what(), Error::From(ErrJSONSyntax)));
  }
}

nlohmann::json ParseJSONOrDiscarded(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*doc);
}

// Text without the prefix or without "] " comes back unchanged. The result views the caller's
// characters, so it must not outlive them.
std::string_view JSONErrorReason(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
  }
  return what;
}

}  // namespace velmora::base
