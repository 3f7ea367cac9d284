#include "base/display_width.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace velmora::base {
namespace {

TEST(DisplayWidthTest, CountsTerminalCells) {
  struct Case {
    std::string text;
    int cells;
  };
  const Case cases[] = {
      {"", 0},
      {"plain name", 10},
      {"中文中文中文中文中文", 20},                 // East Asian wide
      {"emoji🚀🚀name", 13},                          // U+1F680, outside the older emoji blocks
      {"😀 ok", 5},                                  // U+1F600
      {"ｆｕｌｌ", 8},                              // full-width forms
      {"한국어", 6},                                // Hangul syllables
      {"cafe\u0301 noir", 9},                       // combining acute accent
      {"\u1100\u1161\u11a8", 2},                    // conjoining Hangul: one wide syllable
      {"a\u200bb\u200d\ufe0f", 2},                  // zero-width space, joiner, variation selector
      {"\u0928\u092e\u0938\u094d\u0924\u0947", 4},  // Devanagari with its vowel signs
      {"\u00e9\u00ad", 2},                          // precomposed letter; the soft hyphen shows
      {"tab\there", 7},                             // control characters take no cell
      {"\xe6\x97", 2},                              // a cut character: each byte shows as one
      {"\u2588\u2591", 2},                          // block elements (ambiguous width) stay narrow
      {"\U0001F44D\U0001F3FD ok", 5},               // an emoji and its skin tone: one emoji
      {"\U0001F1E9\U0001F1EA\U0001F1EB", 3},        // a flag, then a lone regional indicator
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // a family: one emoji
      {"\u2764\uFE0F \u2764", 4},                         // U+FE0F shows the heart as an emoji
      {"#\uFE0F\u20E3", 2},                               // a keycap
      {"\u0939\u093F\u0928\u094D\u0926\u0940", 5},        // Devanagari vowel signs that take a cell
      {"\u0E01\u0E33", 2},                                // Thai sara am takes one too
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.cells) << c.text;
}

TEST(DisplayWidthTest, PadsToCellsAndNeverCuts) {
  EXPECT_EQ(PadRight("中文", 6), "中文  ");
  EXPECT_EQ(PadRight("cafe\u0301", 6), "cafe\u0301  ");
  EXPECT_EQ(PadRight("emoji🚀", 6), "emoji🚀");  // 7 cells: already wider
  EXPECT_EQ(PadRight("abc", 3), "abc");
  EXPECT_EQ(PadLeft("中", 4), "  中");
  EXPECT_EQ(PadLeft("12345", 3), "12345");
}

// Names written as the graphemes a reader sees in them, with the cells each
// takes.
struct SpelledName {
  const char* script;
  std::vector<std::pair<std::string, int>> graphemes;
  std::string Text() const {
    std::string text;
    for (const auto& [g, cells] : graphemes) text += g;
    return text;
  }
};
const SpelledName kSpelledNames[] = {
    {"Latin with combining marks",
     {{"Z", 1},
      {"e\u0301\u0301", 1},
      {"l", 1},
      {"o\u0308", 1},
      {"n\u0303", 1},
      {"a\u0323\u0302", 1}}},
    // Conjuncts (consonant, virama, consonant) and vowel signs stay whole;
    // the spacing vowel signs take a cell each.
    {"Devanagari",
     {{"\u0915\u094D\u0937", 2},
      {"\u0924\u094D\u0930\u093F", 3},
      {"\u092F", 1},
      {"\u0939\u093F", 2},
      {"\u0928\u094D\u0926\u0940", 3}}},
    {"Hebrew with points",
     {{"\u05E9\u05B8\u05C1", 1}, {"\u05DC", 1}, {"\u05D5\u05B9", 1}, {"\u05DD", 1}}},
    {"emoji with skin tones",
     {{"\U0001F44D\U0001F3FD", 2}, {"\U0001F44B\U0001F3FF", 2}, {"o", 1}, {"k", 1}}},
    {"flags",
     {{"\U0001F1E9\U0001F1EA", 2}, {"\U0001F1EB\U0001F1F7", 2}, {"\U0001F1EF\U0001F1F5", 2}}},
    {"ZWJ sequences",
     {{"\U0001F469\u200D\U0001F4BB", 2},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},
      {"\U0001F3F3\uFE0F\u200D\U0001F308", 2},
      {"!", 1}}},
    // The non-joiner holds the letters on each side of it together.
    {"Persian with a non-joiner",
     {{"\u0645", 1}, {"\u06CC\u200C\u062E", 2}, {"\u0648", 1}, {"\u0627", 1}, {"\u0647", 1}}},
};

// The bytes of the longest run of a name's first graphemes that fits.
size_t FittingPrefix(const SpelledName& n, size_t maxBytes, int maxCells) {
  size_t bytes = 0;
  int cells = 0;
  for (const auto& [g, w] : n.graphemes) {
    if (bytes + g.size() > maxBytes || cells + w > maxCells) break;
    bytes += g.size();
    cells += w;
  }
  return bytes;
}

TEST(GraphemeTest, NamesSplitIntoTheGraphemesReadersSee) {
  for (const auto& n : kSpelledNames) {
    SCOPED_TRACE(n.script);
    const std::string text = n.Text();
    std::string_view rest = text;
    int total = 0;
    for (const auto& [g, cells] : n.graphemes) {
      ASSERT_FALSE(rest.empty());
      const Grapheme got = NextGrapheme(rest);
      EXPECT_EQ(rest.substr(0, got.size), g) << Quote(std::string(rest.substr(0, got.size)));
      EXPECT_EQ(got.width, cells) << Quote(g);
      rest.remove_prefix(got.size);
      total += cells;
    }
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(DisplayWidth(text), total);
  }
}

// Cut at every width from 1 to its own, a name keeps whole graphemes and,
// padded, fills its column exactly.
TEST(GraphemeTest, CutsAtEveryWidthKeepWholeGraphemes) {
  for (const auto& n : kSpelledNames) {
    SCOPED_TRACE(n.script);
    const std::string text = n.Text();
    for (int width = 1; width <= DisplayWidth(text); ++width) {
      SCOPED_TRACE(width);
      const size_t kept = WholeGraphemeCells(text, width);
      EXPECT_EQ(kept, FittingPrefix(n, text.size(), width));
      EXPECT_EQ(DisplayWidth(PadRight(text.substr(0, kept), width)), width);
    }
  }
}

// Cut at every byte limit as table cells are, a name ends in whole graphemes
// before the dots and never takes more cells than its limit.
TEST(GraphemeTest, CellsCutAtEveryByteLimitKeepWholeGraphemes) {
  for (const auto& n : kSpelledNames) {
    SCOPED_TRACE(n.script);
    const std::string text = n.Text();
    for (int limit = 3; limit <= static_cast<int>(text.size()) + 1; ++limit) {
      SCOPED_TRACE(limit);
      const std::string want =
          limit >= static_cast<int>(text.size())
              ? text
              : text.substr(0, FittingPrefix(n, static_cast<size_t>(limit - 3), limit)) + "...";
      EXPECT_EQ(truncateString(text, limit), want);
      const std::string cell = CutCell(text, limit);
      EXPECT_EQ(cell, want) << Quote(cell);
      EXPECT_LE(DisplayWidth(cell), limit);
    }
  }
}

}  // namespace
}  // namespace velmora::base
