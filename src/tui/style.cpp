/*
 * Turns colours and text attributes into terminal escape codes, and measures, strips, cuts and
 * splits text that may already hold such codes. A colour mode, worked out from the output's colour
 * depth, goes into Style::Render, which builds one opening code sequence and wraps it around the
 * text line by line. The measuring, stripping and cutting functions share SkipEscape, so they
 * agree on where an escape sequence ends and leave it out of the width. LineRedraw depends on that
 * agreement when it cuts lines and then counts the rows they take.
 */
#include "tui/style.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/display_width.h"
#include "base/terminal.h"
#include "base/text.h"

namespace velmora::tui {
namespace {

// Skips one escape sequence starting at s[i] == ESC; returns the index after it.
size_t SkipEscape(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j >= s.size()) return j;
  if (s[j] == '[') {  // CSI: parameters, then one final byte 0x40-0x7E
    // An unfinished sequence runs to the end of the text; the min keeps the returned index within
    // s, so callers can pass it to substr.
    ++j;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
    return std::min(j + 1, s.size());
  }
  if (s[j] == ']') {  // OSC: up to BEL or ESC backslash
    ++j;
    // Without a terminator the rest of the text counts as part of the sequence and has no width.
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2;
      ++j;
    }
    return j;
  }
  return j + 1;
}

}  // namespace

ColorMode ModeFor(base::ColorDepth depth) {
  switch (depth) {
    case base::ColorDepth::kNone:
      return ColorMode::kNone;
    case base::ColorDepth::kTrueColor:
      return ColorMode::kTrueColor;
    case base::ColorDepth::k16:
    case base::ColorDepth::k256:
      break;
  }
  return ColorMode::kAnsi256;
}

ColorMode ModeFor(int fd, const base::EnvLookup& lookupEnv) {
  return ModeFor(base::OutputColorDepth(fd, base::ColorPolicy::kTerminal, lookupEnv));
}

std::optional<RGB> ParseHex(std::string_view hex) {
  // The exact length check is what allows the fixed reads of hex[1] to hex[6] below. Either letter
  // case works: "#1A2b3C" gives 26, 43, 60.
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = nib(hex[1 + i]);
    if (v[i] < 0) return std::nullopt;
  }
  return RGB{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
             static_cast<uint8_t>(v[4] * 16 + v[5])};
}

int NearestAnsi256(RGB c) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      // On a tie the lower level stays: 115 is 20 away from both 95 and 135 and gives 95.
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    }
    return best;
  };
  int r = level(c.r), g = level(c.g), b = level(c.b);
  auto dist = [&](int rr, int gg, int bb) {
    return (rr - c.r) * (rr - c.r) + (gg - c.g) * (gg - c.g) + (bb - c.b) * (bb - c.b);
  };
  int cube = 16 + 36 * r + 6 * g + b;
  int cubeDist = dist(kLevels[r], kLevels[g], kLevels[b]);
  int avg = (c.r + c.g + c.b) / 3;
  // The clamp keeps the index inside the palette: white averages 255, which gives 24, and 232 + 24
  // would be past 255.
  int grey = std::clamp((avg - 8) / 10, 0, 23);
  int gv = 8 + grey * 10;
  // The cube wins a tie. For (128,128,128) the cube offers 135 per channel, a distance of 147,
  // while grey step 12 is exactly 128, so the result is 244.
  return dist(gv, gv, gv) < cubeDist ? 232 + grey : cube;
}

std::string Style::Open(ColorMode mode) const {
  if (mode == ColorMode::kNone) return "";
  std::vector<std::string> codes;
  if (bold_) codes.push_back("1");
  if (reverse_) codes.push_back("7");
  // The Foreground setters clear each other's field, so at most one foreground code is added.
  if (fg256_ >= 0) codes.push_back(fmt::format("38;5;{}", fg256_));
  if (fgRGB_) {
    if (mode == ColorMode::kTrueColor) {
      codes.push_back(fmt::format("38;2;{};{};{}", fgRGB_->r, fgRGB_->g, fgRGB_->b));
    } else {
      codes.push_back(fmt::format("38;5;{}", NearestAnsi256(*fgRGB_)));
    }
  }
  if (bg256_ >= 0) codes.push_back(fmt::format("48;5;{}", bg256_));
  if (codes.empty()) return "";
  return "\x1b[" + base::Join(codes, ";") + "m";
}

std::string Style::Render(std::string_view text, ColorMode mode) const {
  std::string open = Open(mode);
  if (open.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // Empty lines get no codes, so "a\n\nb" keeps a truly empty middle line.
    if (!line.empty()) {
      out += open;
      out += line;
      out += "\x1b[0m";
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      i = SkipEscape(s, i);
      continue;
    }
    // find gives npos when no escape follows; the min turns that into the end of the text.
    const size_t end = std::min(s.find('\x1b', i), s.size());
    w += base::DisplayWidth(s.substr(i, end - i));
    i = end;
  }
  return w;
}

std::string StripANSI(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      i = SkipEscape(s, i);
      continue;
    }
    // Copying byte by byte keeps UTF-8 whole, as no byte of a multi-byte character equals ESC.
    out += s[i++];
  }
  return out;
}

std::string TruncateToWidth(std::string_view s, int width) {
  std::string out;
  int w = 0;
  bool sawCode = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') {
      size_t j = SkipEscape(s, i);
      out.append(s.substr(i, j - i));
      sawCode = true;
      i = j;
      continue;
    }
    // Text between codes is cut by grapheme, never inside one.
    const size_t end = std::min(s.find('\x1b', i), s.size());
    const std::string_view text = s.substr(i, end - i);
    size_t at = 0;
    while (at < text.size()) {
      const base::Grapheme g = base::NextGrapheme(text.substr(at));
      // A wide character that would straddle the limit is dropped whole: with width 3, two narrow
      // letters and a two-cell character give just the letters. Zero-width graphemes still fit at
      // the limit.
      if (w + g.width > width) {
        out.append(text.substr(0, at));
        // Returning here drops later sequences too, perhaps the one that ended the style, so a
        // reset stands in for them.
        if (sawCode) out += "\x1b[0m";
        return out;
      }
      w += g.width;
      at += g.size;
    }
    out.append(text);
    i = end;
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text ending in a line feed yields a last empty line: "a\n" gives "a" and "".
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace velmora::tui
