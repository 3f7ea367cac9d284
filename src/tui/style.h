// Styled text for terminal screens: bold, 256-colour and hex foregrounds,
// display widths that skip escape sequences, and left-aligned vertical joins.
//
// Whether styles emit escape codes is a colour mode handed to Render: what
// draws (a screen, a widget) keeps the mode it was given, decided once from
// the stream it draws on (ModeFor over base::OutputColorDepth); with the mode
// kNone every Render returns the text unchanged.
//
//   tui::ColorMode mode = tui::ModeFor(base::OutputColorDepth(fd, policy, lookupEnv));
//   std::string s = tui::Style().Bold().Foreground(240).Render("Elapsed: 3s", mode);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/terminal.h"

namespace velmora::tui {

enum class ColorMode {
  kNone,       // no escape codes at all (NO_COLOR, TERM=dumb, not a terminal)
  kAnsi256,    // 256-colour palette; hex colours are mapped onto it
  kTrueColor,  // 24-bit colours (COLORTERM=truecolor or 24bit)
};

// The mode for an output of that colour depth: kNone without colour, kTrueColor
// for true colour, else kAnsi256 (the screens' colours are palette indices).
ColorMode ModeFor(base::ColorDepth depth);
// The mode for screens drawn on fd, the variables read through lookupEnv.
ColorMode ModeFor(int fd, const base::EnvLookup& lookupEnv);

// An RGB colour from "#RRGGBB"; nullopt for anything else.
struct RGB {
  uint8_t r = 0, g = 0, b = 0;
};
std::optional<RGB> ParseHex(std::string_view hex);
// The nearest entry of the 256-colour palette's 6x6x6 cube or grey ramp.
int NearestAnsi256(RGB c);

class Style {
 public:
  Style& Bold(bool on = true) {
    bold_ = on;
    return *this;
  }
  Style& Reverse(bool on = true) {
    reverse_ = on;
    return *this;
  }
  // A palette index 0-255.
  Style& Foreground(int index) {
    fg256_ = index;
    fgRGB_.reset();
    return *this;
  }
  Style& Foreground(RGB c) {
    fgRGB_ = c;
    fg256_ = -1;
    return *this;
  }
  Style& Background(int index) {
    bg256_ = index;
    return *this;
  }

  // The text wrapped in the style's codes under the colour mode. Line breaks
  // end and restart the codes so that every line stands on its own.
  std::string Render(std::string_view text, ColorMode mode) const;

 private:
  std::string Open(ColorMode mode) const;
  bool bold_ = false, reverse_ = false;
  int fg256_ = -1, bg256_ = -1;
  std::optional<RGB> fgRGB_;
};

// The number of terminal cells the text takes, measured by grapheme as
// base::DisplayWidth measures it (a letter with its marks, an emoji with its
// skin tone or the rest of its joined sequence, a flag); escape sequences
// count 0.
int DisplayWidth(std::string_view text);
// The text without its escape sequences.
std::string StripANSI(std::string_view text);
// The text cut to at most `width` cells at a grapheme boundary
// (base::NextGrapheme), escape sequences kept (a reset is added when something
// was cut after a code).
std::string TruncateToWidth(std::string_view text, int width);

// Splits on line feeds ("" gives one empty line).
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace velmora::tui
