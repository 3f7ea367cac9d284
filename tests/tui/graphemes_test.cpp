// Screens measure and cut text by grapheme, as the tables do: a letter with
// its marks, a conjunct, a pointed Hebrew letter, an emoji with its skin tone,
// a flag, a joined emoji sequence and an emoji shown by U+FE0F each take the
// cells a terminal gives them, and no cut, window or row falls inside one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/display_width.h"
#include "base/text.h"
#include "tui/keys.h"
#include "tui/program.h"
#include "tui/redraw.h"
#include "tui/style.h"
#include "tui/widgets.h"

namespace velmora::tui {
namespace {

struct Grapheme {
  std::string text;
  int cells;  // -1: as the table measures it (base::DisplayWidth)
};

struct Name {
  const char* what;
  std::vector<Grapheme> graphemes;
};

const std::vector<Name>& Names() {
  static const std::vector<Name> names = {
      {"latin with marks", {{"C", 1}, {"e\u0301\u0301", 1}, {"s", 1}, {"a\u0308", 1}, {"r", 1}}},
      {"devanagari conjunct", {{"\u0915\u094D\u0937", -1}, {"\u092E\u093E", -1}, {"x", 1}}},
      {"hebrew with points",
       {{"\u05E9\u05B8\u05C1", 1}, {"\u05DC", 1}, {"\u05D5\u05B9", 1}, {"\u05DD", 1}}},
      {"skin tone", {{"o", 1}, {"k", 1}, {"\U0001F44D\U0001F3FD", 2}, {"g", 1}, {"o", 1}}},
      {"flag", {{"a", 1}, {"\U0001F1E9\U0001F1EA", 2}, {"b", 1}}},
      {"zwj family", {{"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2}, {"x", 1}, {"y", 1}}},
      {"emoji presentation", {{"I", 1}, {"\u2764\uFE0F", 2}, {"u", 1}}},
  };
  return names;
}

std::string Whole(const Name& n) {
  std::string s;
  for (const auto& g : n.graphemes) s += g.text;
  return s;
}

int CellsOf(const Grapheme& g) { return g.cells >= 0 ? g.cells : base::DisplayWidth(g.text); }

int CellsOf(const Name& n) {
  int w = 0;
  for (const auto& g : n.graphemes) w += CellsOf(g);
  return w;
}

// The longest run of whole graphemes from the start that fits in width cells.
std::string Prefix(const Name& n, int width) {
  std::string s;
  int w = 0;
  for (const auto& g : n.graphemes) {
    if (w + CellsOf(g) > width) break;
    s += g.text;
    w += CellsOf(g);
  }
  return s;
}

TEST(ScreenGraphemes, WidthsAndCutsTakeWholeGraphemes) {
  const Style bold = Style().Bold();
  for (const Name& n : Names()) {
    const std::string name = Whole(n);
    const int cells = CellsOf(n);
    EXPECT_EQ(DisplayWidth(name), cells) << n.what;
    EXPECT_EQ(DisplayWidth(bold.Render(name, ColorMode::kAnsi256)), cells) << n.what;
    for (int width = 1; width <= cells; ++width) {
      const std::string cut = TruncateToWidth(name, width);
      EXPECT_EQ(cut, Prefix(n, width)) << n.what << " at " << width;
      EXPECT_LE(DisplayWidth(cut), width) << n.what << " at " << width;
      // Styled, the same graphemes are kept and the codes closed.
      const std::string styled = TruncateToWidth(bold.Render(name, ColorMode::kAnsi256), width);
      EXPECT_EQ(StripANSI(styled), cut) << n.what << " at " << width;
    }
  }
}

// A terminal moves a grapheme that does not fit at the end of a row to the
// next row: the rows a frame takes are counted the same way.
TEST(ScreenGraphemes, RowsAreCountedByGrapheme) {
  for (const Name& n : Names()) {
    for (int cols = 2; cols <= CellsOf(n); ++cols) {
      int rows = 1, x = 0;
      for (const auto& g : n.graphemes) {
        if (x > 0 && x + CellsOf(g) > cols) {
          ++rows;
          x = 0;
        }
        x += CellsOf(g);
      }
      EXPECT_EQ(LineRedraw::RowsAt({Whole(n)}, cols), rows) << n.what << " at " << cols;
    }
  }
}

// A list's lines and a text input's window keep the frame's width with any of
// these names, and show none of them in part.
TEST(ScreenGraphemes, ViewsKeepTheirWidthWithWholeGraphemes) {
  for (const Name& n : Names()) {
    const std::string name = Whole(n);
    for (int width = 3; width <= CellsOf(n) + 2; ++width) {
      List list;
      list.width = width;
      list.height = 10;
      list.SetItems({{name, name, name}});
      const std::vector<std::string> lines = SplitLines(list.View(ColorMode::kAnsi256));
      ASSERT_GE(lines.size(), 3u);
      const std::string item = StripANSI(lines[2]);  // after the title and a blank line
      EXPECT_LE(DisplayWidth(item), width) << n.what << " at " << width << ": " << item;
      EXPECT_EQ(item, "\u2502 " + Prefix(n, width - 2)) << n.what << " at " << width;

      TextInput in;
      in.prompt = "";
      in.width = width;
      in.Focus();
      in.SetValue(name);
      const std::string view = StripANSI(in.View());
      EXPECT_LE(DisplayWidth(view), width) << n.what << " at " << width << ": " << view;
      std::string tail;  // the graphemes the window shows before the cursor's blank
      for (size_t i = n.graphemes.size(); i-- > 0;) {
        const std::string more = n.graphemes[i].text + tail;
        if (DisplayWidth(more) + 1 > width) break;
        tail = more;
      }
      EXPECT_EQ(view, tail + " ") << n.what << " at " << width;
    }
  }
}

// Moved into a grapheme, the cursor shows the whole grapheme it is in.
TEST(ScreenGraphemes, TheCursorCoversTheGraphemeItIsIn) {
  TextInput in;
  in.prompt = "";
  in.Focus();
  in.SetValue("ok\U0001F44D\U0001F3FDgo");
  for (int i = 0; i < 3; ++i) in.Update(KeyMsg{Key{KeyType::kLeft, "", false, false}});
  ASSERT_EQ(in.Cursor(), 3);  // between the thumb and its skin tone
  const std::string cursor = Style().Reverse().Render("\U0001F44D\U0001F3FD", ColorMode::kAnsi256);
  EXPECT_NE(in.View().find(cursor), std::string::npos) << in.View();
  EXPECT_EQ(StripANSI(in.View()), "ok\U0001F44D\U0001F3FDgo");
}

}  // namespace
}  // namespace velmora::tui
