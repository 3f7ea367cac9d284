// The walk every double-quoted spelling of text shares (JSON strings, TOML
// basic strings, Quote): the quote and the backslash after a backslash, a
// few controls as a backslash and a letter, and every other rune as the
// spelling's own rule says.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace velmora::base {

// Appends s to out between double quotes. letters holds the controls among
// "\a\b\t\n\v\f\r" that the spelling writes as a backslash and their letter.
// For every other rune, escape(out, r, raw) appends its escape and returns
// true, or returns false to keep the rune's bytes raw as they are; an invalid
// byte comes as r == 0xFFFD with raw one byte long.
template <typename Escape>
void AppendQuoted(std::string& out, std::string_view s, std::string_view letters, Escape&& escape) {
  static constexpr std::string_view kControls = "\a\b\t\n\v\f\r";
  static constexpr std::string_view kLetters = "abtnvfr";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    int width = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    const char32_t r = b < 0x80 ? b : DecodeRune(s.substr(i), width);
    const std::string_view raw = s.substr(i, static_cast<size_t>(width));
    i += static_cast<size_t>(width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (r != 0 && r < 0x20 && letters.find(static_cast<char>(r)) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(kLetters[kControls.find(static_cast<char>(r))]);
      continue;
    }
    if (!escape(out, r, raw)) out.append(raw);
  }
  out.push_back('"');
}

}  // namespace velmora::base
