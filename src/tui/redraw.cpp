#include "tui/redraw.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/display_width.h"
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
    if (cols <= 0) {
      ++rows;
      continue;
    }
    // As the terminal fills rows: a grapheme that does not fit in what is
    // left of a row starts the next one (a wide one may leave a cell blank).
    // Graphemes are measured as DisplayWidth measures them.
    int row = 1, x = 0;
    const std::string text = StripANSI(l);
    for (size_t i = 0; i < text.size();) {
      const base::Grapheme g = base::NextGrapheme(std::string_view(text).substr(i));
      i += g.size;
      if (g.width == 0) continue;
      if (x > 0 && x + g.width > cols) {
        ++row;
        x = 0;
      }
      x += g.width;
    }
    rows += row;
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
  // The cursor rests at the start of the row below the previous frame: up
  // over the rows that frame takes at today's width (the terminal has
  // re-wrapped it when the window narrowed) to its first row. Rows of it
  // that the terminal pushed into the scrollback cannot be reached: the move
  // stops at the screen's top, and the new frame starts there.
  if (drawn_) {
    int above = RowsAt(shown_, cols_) - (below_ ? 0 : 1);
    if (rows_ > 0) above = std::min(above, rows_ - 1);
    out += '\r';
    if (above > 0) out += up(above);
  }
  // Each line on a freshly erased row, and a line end after the last one
  // too: every line is narrower than the window, so it takes one row, and
  // the cursor ends at the start of the row below the frame. A window of one
  // row has no room for both: there the cursor stays on the frame's row, or
  // every frame would push one into the scrollback.
  const bool below = rows_ != 1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += kEraseLine;
    out += lines[i];
  }
  if (below) {
    // The row below, and whatever the previous frame left further down, is
    // erased. It is never the home cell (there some terminals push the
    // screen into the scrollback), as the frame takes at least one row above
    // it; below the first frame there is nothing of ours.
    out += "\r\n";
    out += drawn_ ? kEraseBelow : kEraseLine;
  }
  shown_ = std::move(lines);
  drawn_ = true;
  below_ = below;
  return out;
}

std::string LineRedraw::Finish() {
  if (!drawn_) return "";
  if (move_cursor_) return below_ ? "" : "\r\n";
  if (latest_ == shown_) return "\n";
  return "\n" + joined(latest_) + "\n";
}

}  // namespace velmora::tui
