#include "tui/redraw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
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
  // Up from the row below the previous frame to its first row, each line on
  // an erased row with a line end, then everything from the row below down
  // erased.
  const RedrawCase cases[] = {
      {"same width",
       20,
       10,
       {"ab", "cd"},
       20,
       10,
       {"ab", "ce"},
       "\r\x1b[2A\x1b[Kab\r\n\x1b[Kce\r\n\x1b[J"},
      {"one line", 20, 10, {"ab"}, 20, 10, {"abc"}, "\r\x1b[1A\x1b[Kabc\r\n\x1b[J"},
      {"frame grows",
       20,
       10,
       {"a"},
       20,
       10,
       {"a", "b", "c"},
       "\r\x1b[1A\x1b[Ka\r\n\x1b[Kb\r\n\x1b[Kc\r\n\x1b[J"},
      {"frame shrinks: the rows below are erased",
       20,
       10,
       {"a", "b", "c"},
       20,
       10,
       {"x"},
       "\r\x1b[3A\x1b[Kx\r\n\x1b[J"},
      // At 4 columns the terminal has re-wrapped "0123456789" into 3 rows.
      {"narrower: up over the re-wrapped rows",
       20,
       10,
       {"0123456789", "x"},
       4,
       10,
       {"ab", "cd"},
       "\r\x1b[4A\x1b[Kab\r\n\x1b[Kcd\r\n\x1b[J"},
      // At 3 columns "中文中" takes three rows: no two of its characters fit
      // in one.
      {"a wide character that does not fit starts the next row",
       20,
       10,
       {"中文中", "x"},
       3,
       10,
       {"a", "b"},
       "\r\x1b[4A\x1b[Ka\r\n\x1b[Kb\r\n\x1b[J"},
      {"escape sequences count nothing",
       20,
       10,
       {"\x1b[1mabc\x1b[0m"},
       3,
       10,
       {"x"},
       "\r\x1b[1A\x1b[Kx\r\n\x1b[J"},
      {"wider: one row each",
       10,
       10,
       {"0123456789", "x"},
       40,
       10,
       {"a", "b"},
       "\r\x1b[2A\x1b[Ka\r\n\x1b[Kb\r\n\x1b[J"},
      // The window lost rows: the cursor goes up at most to the screen's top.
      {"old frame taller than the pane",
       20,
       10,
       {"1", "2", "3", "4", "5", "6", "7", "8"},
       20,
       5,
       {"x"},
       "\r\x1b[4A\x1b[Kx\r\n\x1b[J"},
      // One cell short of the window: no line leaves the cursor at its edge.
      {"lines cut to one cell less than the width",
       20,
       10,
       {"a"},
       4,
       10,
       {"abcdef", "abc", "中文"},
       "\r\x1b[1A\x1b[Kabc\r\n\x1b[Kabc\r\n\x1b[K中\r\n\x1b[J"},
      {"a window of one column", 20, 10, {"a"}, 1, 10, {"abc"}, "\r\x1b[1A\x1b[Ka\r\n\x1b[J"},
      {"a frame keeps one row less than the pane: its last lines",
       20,
       4,
       {"a"},
       20,
       4,
       {"1", "2", "3", "4", "5"},
       "\r\x1b[1A\x1b[K3\r\n\x1b[K4\r\n\x1b[K5\r\n\x1b[J"},
      // No room for a row below: the cursor stays on the frame's row, and no
      // frame goes into the scrollback.
      {"a window of one row", 20, 1, {"a"}, 20, 1, {"b"}, "\r\x1b[Kb"},
      {"unknown size: no cut, no clip",
       0,
       0,
       {"a", "b"},
       0,
       0,
       {"0123456789", "x", "y"},
       "\r\x1b[2A\x1b[K0123456789\r\n\x1b[Kx\r\n\x1b[Ky\r\n\x1b[J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRedraw r(true);
    r.Resize(c.cols, c.rows);
    (void)r.Draw(c.first);
    r.Resize(c.cols2, c.rows2);
    EXPECT_EQ(r.Draw(c.second), c.want);
    // The cursor is at the start of the line below already.
    EXPECT_EQ(r.Finish(), c.rows2 == 1 ? "\r\n" : "");
  }
}

// A terminal as far as the redraw uses one, ASCII only: rows of cells, a
// cursor, autowrap, scrolling into a scrollback, and re-wrapping of every
// line when the width changes as tmux does it (a line keeps its cells, the
// screen shows the last rows, the cursor stays on its cell).
class Terminal {
 public:
  Terminal(int cols, int rows) : cols_(cols), rows_(rows), grid_(static_cast<size_t>(rows)) {}

  void Write(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char ch = bytes[i];
      if (ch == '\r') {
        x_ = 0;
        pending_ = false;
      } else if (ch == '\n') {
        lineFeed();
        pending_ = false;
      } else if (ch == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t end = i + 2;
        while (end < bytes.size() && (std::isdigit(bytes[end]) || bytes[end] == '?')) ++end;
        ASSERT_LT(end, bytes.size());
        control(bytes.substr(i + 2, end - i - 2), bytes[end]);
        i = end;
      } else {
        put(ch);
      }
    }
  }

  void Resize(int cols) {
    // Join the rows into lines, noting the cursor's place in its line.
    std::vector<std::string> lines;
    size_t cursorLine = 0, cursorAt = 0;
    const size_t cursorRow = grid_.size() - static_cast<size_t>(rows_) + static_cast<size_t>(y_);
    bool continued = false;
    for (size_t r = 0; r < grid_.size(); ++r) {
      if (!continued) lines.emplace_back();
      if (r == cursorRow) {
        cursorLine = lines.size() - 1;
        cursorAt = lines.back().size() + static_cast<size_t>(x_);
      }
      lines.back() += grid_[r].text;
      if (grid_[r].wrapped)
        lines.back().resize(lines.back().size() + cols_ - grid_[r].text.size(), ' ');
      continued = grid_[r].wrapped;
    }
    // Cut them again at the new width.
    grid_.clear();
    size_t newRow = 0;
    int newX = 0;
    for (size_t l = 0; l < lines.size(); ++l) {
      const size_t first = grid_.size();
      for (size_t at = 0; at == 0 || at < lines[l].size(); at += static_cast<size_t>(cols)) {
        grid_.push_back(
            {lines[l].substr(at, static_cast<size_t>(cols)), at + cols < lines[l].size()});
      }
      if (l == cursorLine) {
        const size_t in = std::min(cursorAt / static_cast<size_t>(cols), grid_.size() - 1 - first);
        newRow = first + in;
        newX = std::min(cols - 1, static_cast<int>(cursorAt - in * static_cast<size_t>(cols)));
      }
    }
    while (grid_.size() < static_cast<size_t>(rows_)) grid_.emplace_back();
    const size_t history = grid_.size() - static_cast<size_t>(rows_);
    y_ = newRow < history ? 0 : static_cast<int>(newRow - history);
    x_ = newRow < history ? 0 : newX;
    cols_ = cols;
    pending_ = false;
  }

  // The rows on screen, without trailing blanks.
  std::vector<std::string> Screen() const {
    std::vector<std::string> out;
    for (size_t r = grid_.size() - static_cast<size_t>(rows_); r < grid_.size(); ++r) {
      std::string t = grid_[r].text;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      out.push_back(t);
    }
    return out;
  }
  int CursorRow() const { return y_; }

 private:
  struct Row {
    std::string text;
    bool wrapped = false;  // the line goes on in the next row
  };
  Row& row() { return grid_[grid_.size() - static_cast<size_t>(rows_) + static_cast<size_t>(y_)]; }
  void lineFeed() {
    if (y_ == rows_ - 1)
      grid_.emplace_back();
    else
      ++y_;
  }
  void put(char ch) {
    if (pending_) {
      row().wrapped = true;
      lineFeed();
      x_ = 0;
      pending_ = false;
    }
    std::string& t = row().text;
    if (t.size() <= static_cast<size_t>(x_)) t.resize(static_cast<size_t>(x_) + 1, ' ');
    t[static_cast<size_t>(x_)] = ch;
    if (x_ < cols_ - 1)
      ++x_;
    else
      pending_ = autowrap_;
  }
  void control(std::string_view params, char final) {
    const int n = params.empty() || params[0] == '?' ? 1 : std::stoi(std::string(params));
    switch (final) {
      case 'A':
        y_ = std::max(0, y_ - n);
        break;
      case 'B':
        y_ = std::min(rows_ - 1, y_ + n);
        break;
      case 'J':
        for (int r = y_ + 1; r < rows_; ++r)
          grid_[grid_.size() - static_cast<size_t>(rows_) + static_cast<size_t>(r)] = {};
        [[fallthrough]];
      case 'K':
        if (x_ == 0)
          row() = {};
        else if (row().text.size() > static_cast<size_t>(x_))
          row().text.resize(static_cast<size_t>(x_));
        break;
      case 'h':
      case 'l':
        if (params == "?7") autowrap_ = final == 'h';
        break;
      default:
        break;
    }
    pending_ = false;
  }

  int cols_, rows_;
  std::vector<Row> grid_;  // the scrollback, then the screen's rows
  int x_ = 0, y_ = 0;      // y_ counts from the screen's top
  bool autowrap_ = true, pending_ = false;
};

// The window changes width under a frame on screen, autowrap on as the
// terminal has it. The terminal re-wraps the frame on screen as soon as its
// window changes; the program reads the size before each frame, but a wider
// window may be heard of only after a few more frames cut for the old width.
// Whatever the order, the screen then shows the shell's earlier lines, the
// new frame once and nothing below it, and the cursor ends below the frame.
TEST(LineRedraw, AWidthChangeLeavesOnlyTheNewFrame) {
  const Lines frame = {"Client",
                       std::string(34, '#') + " 85%",
                       "",
                       "Server (poll 3)",
                       std::string(30, '=') + "  0%",
                       "  [upload] " + std::string(60, 'n') + " - refused",
                       "Elapsed: 1s"};
  struct Case {
    const char* name;
    int from, to;  // columns
    int late;      // frames drawn for the old width after the change
    int shell;     // lines of the shell above the first frame
  };
  const Case cases[] = {
      {"narrower", 40, 20, 0, 0},
      {"narrower below the shell's lines", 40, 20, 0, 3},
      {"much narrower: the old frame re-wraps into the scrollback", 40, 8, 0, 2},
      {"wider", 20, 40, 0, 3},
      {"wider, heard one frame late", 20, 40, 1, 3},
      {"wider, heard three frames late", 20, 40, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term(c.from, 12);
    Lines shell;
    for (int i = 0; i < c.shell; ++i) {
      shell.push_back("$ line " + std::to_string(i));
      term.Write(shell.back() + "\r\n");
    }
    LineRedraw r(true);
    r.Resize(c.from, 12);
    term.Write(r.Draw(frame));
    term.Resize(c.to);
    for (int i = 0; i < c.late; ++i) {
      // These frames differ from the first in the rows they take.
      Lines late = frame;
      late[1] = "##### " + std::to_string(5 + i) + "%";
      late.back() = "Elapsed: " + std::to_string(2 + i) + "s";
      term.Write(r.Draw(late));
    }
    r.Resize(c.to, 12);
    Lines last = frame;
    last.back() = "Elapsed: 9s";
    term.Write(r.Draw(last));
    term.Write(r.Finish());

    Lines want;
    for (const auto& l : last) {
      want.push_back(l.substr(0, static_cast<size_t>(c.to - 1)));
      while (!want.back().empty() && want.back().back() == ' ') want.back().pop_back();
    }
    const Lines screen = term.Screen();
    auto top = std::search(screen.begin(), screen.end(), want.begin(), want.end());
    ASSERT_NE(top, screen.end()) << ::testing::PrintToString(screen);
    // Above the frame: the shell's last lines, as they were.
    const Lines above(screen.begin(), top);
    ASSERT_LE(above.size(), shell.size()) << ::testing::PrintToString(screen);
    EXPECT_TRUE(
        std::equal(above.begin(), above.end(), shell.end() - static_cast<long>(above.size())))
        << ::testing::PrintToString(screen);
    // Below it: nothing.
    for (auto it = top + static_cast<long>(want.size()); it != screen.end(); ++it)
      EXPECT_EQ(*it, "") << ::testing::PrintToString(screen);
    EXPECT_EQ(term.CursorRow(), (top - screen.begin()) + static_cast<long>(want.size()));
  }
}

// Whatever ends the program between two frames, a kill included, the line
// written next starts on a clean row below the whole frame: after every
// frame the cursor waits at the start of the row below it, the shell's lines
// above are as they were, and nothing is left below.
TEST(LineRedraw, BetweenFramesTheCursorWaitsOnACleanRowBelowTheFrame) {
  struct Frame {
    int cols;    // the terminal's width for this frame (it re-wraps on a change)
    bool known;  // whether the program knows the width
    Lines lines;
  };
  struct Case {
    const char* name;
    int shell;  // lines of the shell above the first frame
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"grows, stays, shrinks",
       2,
       {{30, true, {"a"}},
        {30, true, {"a", "b", "c"}},
        {30, true, {"a", "b", "d"}},
        {30, true, {"x"}}}},
      {"taller than the window: its last rows",
       3,
       {{30, true, {"1", "2"}},
        {30, true, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}},
        {30, true, {"x", "y"}}}},
      {"narrower, then wider",
       1,
       {{30, true, {std::string(28, 'w'), "b"}},
        {10, true, {std::string(28, 'n'), "c"}},
        {30, true, {std::string(28, 'v'), "d"}}}},
      // Not cut to the width it does not know: a line that fills the row
      // leaves the cursor at its edge until the line end.
      {"a line as wide as the window",
       1,
       {{10, false, {"0123456789"}}, {10, false, {"0123456789", "x"}}, {10, false, {"y"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term(c.frames.front().cols, 12);
    Lines shell;
    for (int i = 0; i < c.shell; ++i) {
      shell.push_back("$ line " + std::to_string(i));
      term.Write(shell.back() + "\r\n");
    }
    LineRedraw r(true);
    int cols = c.frames.front().cols;
    for (size_t f = 0; f < c.frames.size(); ++f) {
      const Frame& frame = c.frames[f];
      SCOPED_TRACE("frame " + std::to_string(f));
      if (frame.cols != cols) term.Resize(frame.cols);
      cols = frame.cols;
      r.Resize(frame.known ? cols : 0, frame.known ? 12 : 0);
      term.Write(r.Draw(frame.lines));

      Lines want(frame.lines.end() - std::min<long>(11, static_cast<long>(frame.lines.size())),
                 frame.lines.end());
      if (frame.known) {
        for (auto& l : want) l = l.substr(0, static_cast<size_t>(cols - 1));
      }
      const Lines screen = term.Screen();
      auto top = std::search(screen.begin(), screen.end(), want.begin(), want.end());
      ASSERT_NE(top, screen.end()) << ::testing::PrintToString(screen);
      const Lines above(screen.begin(), top);
      ASSERT_LE(above.size(), shell.size()) << ::testing::PrintToString(screen);
      EXPECT_TRUE(
          std::equal(above.begin(), above.end(), shell.end() - static_cast<long>(above.size())))
          << ::testing::PrintToString(screen);
      const long below = (top - screen.begin()) + static_cast<long>(want.size());
      EXPECT_EQ(term.CursorRow(), below) << ::testing::PrintToString(screen);
      for (auto it = screen.begin() + below; it != screen.end(); ++it)
        EXPECT_EQ(*it, "") << ::testing::PrintToString(screen);
    }
  }
}

TEST(LineRedraw, FirstFrameStartsWhereTheCursorIsAndNeverClearsTheScreen) {
  LineRedraw r(true);
  r.Resize(80, 24);
  EXPECT_EQ(r.Draw({"", "  Scanning directory..."}),
            "\x1b[K\r\n\x1b[K  Scanning directory...\r\n\x1b[K");
  std::string next = r.Draw({"a", "b"});
  // Erased from the row below the frame down, never from its first row.
  EXPECT_TRUE(next.ends_with("b\r\n\x1b[J")) << next;
  EXPECT_EQ(next.find("\x1b[J"), next.size() - 3);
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
  EXPECT_EQ(LineRedraw::RowsAt({"中文中"}, 3), 3);  // no two of them fit in a row
  EXPECT_EQ(LineRedraw::RowsAt({"abcdef", ""}, 0), 2);
  EXPECT_EQ(LineRedraw::RowsAt({"\x1b[1mabcd\x1b[0m"}, 4), 1);
}

}  // namespace
}  // namespace velmora::tui
