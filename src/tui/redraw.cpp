#include "tui/redraw.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tui/style.h"

namespace velmora::tui {

namespace {

constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";

std::string up(int n) { return "\x1b[" + std::to_string(n) + "A"; }

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

int LineRedraw::DrawWidth(int cols) { return cols > 1 ? cols - 1 : cols; }

int LineRedraw::RowsAt(const std::vector<std::string>& lines, int cols) {
  int rows = 0;
  for (const std::string& l : lines) {
    const int w = cols > 0 ? DisplayWidth(l) : 0;
    rows += std::max(1, (w + cols - 1) / std::max(cols, 1));
  }
  return rows;
}

std::string LineRedraw::Draw(std::vector<std::string> lines) {
  if (lines.empty()) lines.emplace_back();
  if (!move_cursor_ && unmoved_ == Unmoved::kEveryChange) {
    // A terminal that cannot move the cursor takes no other codes either.
    for (std::string& l : lines) l = StripANSI(l);
    if (drawn_ && lines == shown_) return "";
    std::string out = drawn_ ? "\n" + joined(lines) : joined(lines);
    drawn_ = true;
    shown_ = lines;
    latest_ = std::move(lines);
    return out;
  }
  if (!move_cursor_) {
    latest_ = std::move(lines);
    if (drawn_) return "";
    drawn_ = true;
    shown_ = latest_;
    return joined(shown_);
  }

  if (cols_ > 0) {
    const int width = DrawWidth(cols_);
    for (std::string& l : lines) l = TruncateToWidth(l, width);
  }
  if (rows_ > 0) {
    const size_t keep = static_cast<size_t>(std::max(1, rows_ - 1));
    if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<long>(keep));
  }

  std::string out;
  // The cursor rests on the previous frame's first row, which the terminal
  // keeps the first row of that frame whatever it re-wraps; below it are the
  // rows the previous frame takes at today's width, as far as they are on
  // screen.
  int before = 0;
  if (drawn_) {
    before = RowsAt(shown_, cols_);
    if (rows_ > 0) before = std::min(before, rows_);
    out += '\r';
  }
  const int written = static_cast<int>(lines.size());
  // When the window narrowed, frames drawn before the program heard of it
  // may have been re-wrapped into more rows than counted: everything from
  // the new frame's last row down is erased. That row is not the home cell
  // (some terminals would push the screen into the scrollback there), and
  // its erasing comes before its text (a line as wide as the window leaves
  // the cursor on its last cell).
  const bool narrowed = drawn_ && cols_ > 0 && drawn_cols_ > cols_ && written > 1;
  for (int i = 0; i < written; ++i) {
    if (i > 0) out += "\r\n";
    out += narrowed && i == written - 1 ? kEraseBelow : kEraseLine;
    out += lines[static_cast<size_t>(i)];
  }
  // Otherwise rows of the previous frame below the new one are erased one by
  // one (they are on screen, so going down over them never scrolls).
  const int below = narrowed ? 0 : std::max(0, before - written);
  for (int i = 0; i < below; ++i) {
    out += "\r\n";
    out += kEraseLine;
  }
  // Back to the new frame's first row: every line written is narrower than
  // the window, so it took one row and left the cursor on it.
  if (written - 1 + below > 0) out += up(written - 1 + below);
  shown_ = std::move(lines);
  drawn_ = true;
  drawn_cols_ = cols_;
  return out;
}

std::string LineRedraw::ToLineBelow() const {
  if (!drawn_ || !move_cursor_) return "";
  // Down from the frame's first row to its last, then to the line below.
  int down = RowsAt(shown_, cols_) - 1;
  if (rows_ > 0) down = std::min(down, rows_ - 1);
  return (down > 0 ? "\x1b[" + std::to_string(down) + "B" : std::string()) + "\r\n";
}

std::string LineRedraw::Finish() {
  if (!drawn_) return "";
  if (move_cursor_) return ToLineBelow();
  if (latest_ == shown_) return "\n";
  return "\n" + joined(latest_) + "\n";
}

}  // namespace velmora::tui
