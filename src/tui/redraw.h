// Redraws a block of lines in place on a terminal, line by line.
//
// The previous frame is replaced row by row: the cursor rests on the first
// row of the frame on screen, each new line is written on a freshly erased
// row, rows the previous frame still holds below the new one are erased (the
// terminal re-wraps old lines when the window narrows, so they may take more
// rows than when they were drawn), and the cursor goes back up over the rows
// just written. The screen is never cleared from the home cell (some
// terminals, tmux among them, push the whole screen into the scrollback
// then), and no line is padded beyond its text.
//
// Resting on the frame's first row keeps the redraw right when the window
// narrows before the program hears of it: the terminal re-wraps the frame on
// screen, but its first row stays where the cursor is.
//
// Lines are cut to one cell less than the window width (DrawWidth), so that
// the terminal never wraps them and no line leaves the cursor waiting at the
// right edge: the terminal's autowrap stays on, as a program ended by any
// signal leaves it, and the move back up counts exactly one row per line. A
// frame keeps at most one row less than the window's height (its last lines),
// so the cursor never has to go up into the scrollback.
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
  // start of the line below it; nothing when no frame was drawn.
  std::string Finish();

  // The bytes Finish would write to leave the frame on screen, without
  // ending it: what a program that ends abruptly writes last.
  std::string ToLineBelow() const;

  // How many rows lines take at cols columns: each line at least one, a line
  // wider than the window as many as the terminal wraps it into.
  static int RowsAt(const std::vector<std::string>& lines, int cols);

  // The most cells a line is drawn with in a window of cols columns: one
  // less, but at least one.
  static int DrawWidth(int cols);

 private:
  bool move_cursor_;
  Unmoved unmoved_;
  int cols_ = 0, rows_ = 0;
  bool drawn_ = false;
  int drawn_cols_ = 0;  // the width the frame on screen was cut to
  // The lines on screen (as cut), or without cursor movement the first frame
  // (under kEveryChange the last one written).
  std::vector<std::string> shown_;
  // Without cursor movement: the latest frame, written by Finish.
  std::vector<std::string> latest_;
};

}  // namespace velmora::tui
