// Redraws a block of lines in place on a terminal, line by line.
//
// The previous frame is replaced row by row: between frames the cursor rests
// at the start of the row below the frame on screen, so that whatever ends
// the program (a kill it cannot catch included), the next line starts on a
// clean row below the frame. A new frame goes up over the rows the previous
// one takes at today's width (the terminal re-wraps old lines when the window
// narrows, so they may take more rows than when they were drawn), writes each
// line on a freshly erased row with a line end after it, and erases from the
// row it ends on down, where rows of a taller previous frame may still be.
// The screen is never cleared from the home cell (some terminals, tmux among
// them, push the whole screen into the scrollback then), and no line is
// padded beyond its text.
//
// Lines are cut to one cell less than the window width (DrawWidth), so that
// the terminal never wraps them and no line leaves the cursor waiting at the
// right edge: the terminal's autowrap stays on, as a program ended by any
// signal leaves it, and each line takes exactly one row. A frame keeps at
// most one row less than the window's height (its last lines), so the frame
// and the row below it fit on the screen and the cursor never has to go up
// into the scrollback (a window of one row keeps the cursor on the frame's
// row).
//
// Without cursor movement (the output is no terminal, or TERM is "dumb") a
// frame cannot be replaced: the first frame is written as it is and the last
// one once more by Finish when it differs. A question, whose every key must
// show its effect, writes instead each frame that differs from the one before
// on lines of its own below it, without escape codes (kEveryChange).
//
//   LineRedraw r(base::CursorMovesEnabled(base::IsTerminal(fd), lookupEnv));
//   r.Resize(cols, rows);
//   out << r.Draw(tui::SplitLines(view));
//   ...
//   out << r.Finish();
#pragma once

#include <string>
#include <vector>

namespace velmora::tui {

class LineRedraw {
 public:
  // What is written when the cursor may not move.
  enum class Unmoved {
    kFirstAndLast,  // the first frame, and the last by Finish
    kEveryChange,   // every frame that changed, plain, below the one before
  };
  explicit LineRedraw(bool move_cursor, Unmoved unmoved = Unmoved::kFirstAndLast)
      : move_cursor_(move_cursor), unmoved_(unmoved) {}

  // The window's columns and rows; 0 when unknown (no cut, no clip).
  void Resize(int cols, int rows) {
    cols_ = cols;
    rows_ = rows;
  }

  // The bytes that put lines on screen in place of the previous frame.
  std::string Draw(std::vector<std::string> lines);

  // The bytes that leave the last frame on screen and put the cursor at the
  // start of the line below it: nothing when the cursor is there already
  // or when no frame was drawn.
  std::string Finish();

  // How many rows lines take at cols columns: each line at least one, a line
  // wider than the window as many as the terminal wraps it into (a wide
  // character that does not fit at a row's end starts the next row).
  static int RowsAt(const std::vector<std::string>& lines, int cols);

  // The most cells a line is drawn with in a window of cols columns: one
  // less, but at least one.
  static int DrawWidth(int cols);

 private:
  bool move_cursor_;
  Unmoved unmoved_;
  int cols_ = 0, rows_ = 0;
  bool drawn_ = false;
  bool below_ = false;  // the cursor waits below the frame, not on its row
  // The lines on screen (as cut), or without cursor movement the first frame
  // (under kEveryChange the last one written).
  std::vector<std::string> shown_;
  // Without cursor movement: the latest frame, written by Finish.
  std::vector<std::string> latest_;
};

}  // namespace velmora::tui
