#include "tui/redraw.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tui/style.h"

namespace velmora::tui {

namespace {

constexpr std::string_view kEraseLine = "\x1b[K";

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
    for (std::string& l : lines) l = TruncateToWidth(l, cols_);
  }
  if (rows_ > 0) {
    const size_t keep = static_cast<size_t>(std::max(1, rows_ - 1));
    if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<long>(keep));
  }

  std::string out;
  // The rows the previous frame takes at today's width, as far as they are on
  // screen; the cursor is on its last row.
  int before = 0;
  if (drawn_) {
    before = RowsAt(shown_, cols_);
    if (rows_ > 0) before = std::min(before, rows_);
    out += '\r';
    if (before > 1) out += up(before - 1);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += kEraseLine;
    out += lines[i];
  }
  // Rows of the previous frame below the new one are erased one by one (they
  // are on screen, so going down over them never scrolls), then the cursor
  // goes back to the new frame's last row.
  const int extra = before - static_cast<int>(lines.size());
  if (extra > 0) {
    for (int i = 0; i < extra; ++i) {
      out += "\r\n";
      out += kEraseLine;
    }
    out += up(extra);
  }
  shown_ = std::move(lines);
  drawn_ = true;
  return out;
}

std::string LineRedraw::Finish() {
  if (!drawn_) return "";
  if (move_cursor_) return "\r\n";
  if (latest_ == shown_) return "\n";
  return "\n" + joined(latest_) + "\n";
}

}  // namespace velmora::tui
