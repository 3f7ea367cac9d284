#include "tui/redraw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::tui {
namespace {

using Lines = std::vector<std::string>;

// A frame drawn at one size, then the next frame at another: the bytes of the
// second draw.
struct RedrawCase {
  const char* name;
  int cols, rows;  // the window of the first frame
  Lines first;
  int cols2, rows2;  // the window of the second
  Lines second;
  std::string want;
};

TEST(LineRedraw, ReplacesThePreviousFrameLineByLine) {
  const std::string aaa(20, 'a');
  const RedrawCase cases[] = {
      {"same width", 20, 10, {"ab", "cd"}, 20, 10, {"ab", "ce"}, "\r\x1b[1A\x1b[Kab\r\n\x1b[Kce"},
      {"one line", 20, 10, {"ab"}, 20, 10, {"abc"}, "\r\x1b[Kabc"},
      {"frame grows", 20, 10, {"a"}, 20, 10, {"a", "b", "c"}, "\r\x1b[Ka\r\n\x1b[Kb\r\n\x1b[Kc"},
      {"frame shrinks: the rows below are erased",
       20,
       10,
       {"a", "b", "c"},
       20,
       10,
       {"x"},
       "\r\x1b[2A\x1b[Kx\r\n\x1b[K\r\n\x1b[K\x1b[2A"},
      // At 4 columns the terminal has re-wrapped "0123456789" into 3 rows.
      {"narrower: up over the re-wrapped rows",
       20,
       10,
       {"0123456789", "x"},
       4,
       10,
       {"ab", "cd"},
       "\r\x1b[3A\x1b[Kab\r\n\x1b[Kcd\r\n\x1b[K\r\n\x1b[K\x1b[2A"},
      {"wide characters count two cells",
       20,
       10,
       {"中文", "x"},
       3,
       10,
       {"a", "b"},
       "\r\x1b[2A\x1b[Ka\r\n\x1b[Kb\r\n\x1b[K\x1b[1A"},
      {"escape sequences count nothing", 20, 10, {"\x1b[1mabc\x1b[0m"}, 3, 10, {"x"}, "\r\x1b[Kx"},
      {"wider: one row each",
       10,
       10,
       {"0123456789", "x"},
       40,
       10,
       {"a", "b"},
       "\r\x1b[1A\x1b[Ka\r\n\x1b[Kb"},
      // Re-wrapped at 2 columns the old frame takes 11 rows; only the pane's 5
      // are on screen, and the cursor goes up no further.
      {"old frame taller than the pane",
       20,
       5,
       {aaa, "b"},
       2,
       5,
       {"x"},
       "\r\x1b[4A\x1b[Kx\r\n\x1b[K\r\n\x1b[K\r\n\x1b[K\r\n\x1b[K\x1b[4A"},
      {"lines cut to the width", 20, 10, {"a"}, 3, 10, {"abcdef"}, "\r\x1b[Kabc"},
      {"a frame keeps one row less than the pane: its last lines",
       20,
       4,
       {"a"},
       20,
       4,
       {"1", "2", "3", "4", "5"},
       "\r\x1b[K3\r\n\x1b[K4\r\n\x1b[K5"},
      {"unknown size: no cut, no clip",
       0,
       0,
       {"a", "b"},
       0,
       0,
       {"0123456789", "x", "y"},
       "\r\x1b[1A\x1b[K0123456789\r\n\x1b[Kx\r\n\x1b[Ky"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRedraw r(true);
    r.Resize(c.cols, c.rows);
    (void)r.Draw(c.first);
    r.Resize(c.cols2, c.rows2);
    EXPECT_EQ(r.Draw(c.second), c.want);
    EXPECT_EQ(r.Finish(), "\r\n");
  }
}

TEST(LineRedraw, FirstFrameStartsWhereTheCursorIsAndNeverClearsTheScreen) {
  LineRedraw r(true);
  r.Resize(80, 24);
  EXPECT_EQ(r.Draw({"", "  Scanning directory..."}), "\x1b[K\r\n\x1b[K  Scanning directory...");
  std::string next = r.Draw({"a", "b"});
  EXPECT_EQ(next.find("\x1b[J"), std::string::npos);
  EXPECT_EQ(next.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(next.find("\x1b[H"), std::string::npos);
  EXPECT_EQ(LineRedraw(true).Finish(), "");  // nothing drawn, nothing to end
}

TEST(LineRedraw, WithoutCursorMovementWritesTheFirstAndTheLastFrame) {
  for (int cols : {0, 5}) {  // TERM=dumb on a terminal of 5 columns, or no terminal
    SCOPED_TRACE(cols);
    LineRedraw r(false);
    r.Resize(cols, 3);
    std::string all = r.Draw({"", "  Scanning directory..."});
    EXPECT_EQ(all, "\n  Scanning directory...");
    EXPECT_EQ(r.Draw({"1", "2", "3", "4"}), "");
    EXPECT_EQ(r.Draw({"Upload complete."}), "");
    std::string end = r.Finish();
    EXPECT_EQ(end, "\nUpload complete.\n");
    all += end;
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
    EXPECT_EQ(all.find('\r'), std::string::npos);
  }
  LineRedraw same(false);
  EXPECT_EQ(same.Draw({"a"}), "a");
  EXPECT_EQ(same.Draw({"a"}), "");
  EXPECT_EQ(same.Finish(), "\n");
}

// A question where the cursor cannot move writes each frame that changed
// below the one before, and nothing a dumb terminal would print as garbage.
TEST(LineRedraw, WithoutCursorMovementAQuestionWritesEveryChangedFrame) {
  LineRedraw r(false, LineRedraw::Unmoved::kEveryChange);
  r.Resize(5, 3);  // nothing is cut: the lines may wrap
  EXPECT_EQ(r.Draw({"Choose:", "\u25b8 Local", "  Remote"}), "Choose:\n\u25b8 Local\n  Remote");
  EXPECT_EQ(r.Draw({"Choose:", "\u25b8 Local", "  Remote"}), "");
  EXPECT_EQ(r.Draw({"Choose:", "  Local", "\x1b[36m\u25b8 Remote\x1b[0m"}),
            "\nChoose:\n  Local\n\u25b8 Remote");
  // Only the codes differ: nothing changed on a terminal without them.
  EXPECT_EQ(r.Draw({"Choose:", "  Local", "\u25b8 Remote"}), "");
  EXPECT_EQ(r.Draw({"Password: **\x1b[7m \x1b[0m"}), "\nPassword: ** ");
  EXPECT_EQ(r.Finish(), "\n");
  EXPECT_EQ(LineRedraw(false, LineRedraw::Unmoved::kEveryChange).Finish(), "");
}

TEST(LineRedraw, RowsAtCountsWrappedRows) {
  EXPECT_EQ(LineRedraw::RowsAt({"", "abcd", "abcde"}, 4), 1 + 1 + 2);
  EXPECT_EQ(LineRedraw::RowsAt({"中文中"}, 4), 2);
  EXPECT_EQ(LineRedraw::RowsAt({"abcdef", ""}, 0), 2);
}

}  // namespace
}  // namespace velmora::tui
