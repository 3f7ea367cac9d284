#include "base/display_width.h"

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora::base
