#include "base/json.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/nesting.h"
#include "base/text.h"

namespace velmora::base {
namespace {

template <typename J>
void Write(const J& v, const JSONStyle& style, int depth, std::string& out) {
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
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    int width = 0;
    char32_t r = DecodeRune(s.substr(i), width);
    if (r == 0xFFFD && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029 || (r >= 0x80 && r < 0xA0) || IsBidiFormat(r)) {
      // Line and paragraph separators, C1 controls and the bidirectional
      // format characters: the same value, but nothing a terminal acts on.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, static_cast<size_t>(width)));
    }
    i += static_cast<size_t>(width);
  }
  out.push_back('"');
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
    return Fail(Error::WithCause(e.what(), Error::From(ErrJSONSyntax)));
  }
}

nlohmann::json ParseJSONOrDiscarded(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*doc);
}

std::string_view JSONErrorReason(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
  }
  return what;
}

}  // namespace velmora::base
