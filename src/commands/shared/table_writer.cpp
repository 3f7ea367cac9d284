/*
 * Aligns buffered tab-separated text into columns. Flush splits the buffer into lines and cells,
 * measures each cell's display width and hands them to Layout. There format recurses one column
 * deeper per level, with widths_ as the stack of widths settled so far, and finished lines are
 * appended to out_ in order.
 */
#include "commands/shared/table_writer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/display_width.h"
#include "base/text.h"

namespace velmora::commands::shared {
namespace {

struct Cell {
  std::string text;
  int width = 0;
};
using Line = std::vector<Cell>;

class Layout {
 public:
  Layout(std::vector<Line> lines, int minWidth, int padding, bool finalNewline)
      : lines_(std::move(lines)),
        minWidth_(minWidth),
        padding_(padding),
        finalNewline_(finalNewline) {}

  std::string Render() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        if (j < widths_.size() && j + 1 < line.size()) {
          out_.append(static_cast<size_t>(std::max(0, widths_[j] - line[j].width)), ' ');
        }
      }
      if (i + 1 < lines_.size() || finalNewline_) out_ += '\n';
    }
  }

  // A column holds the cells at one position of adjacent lines that have a
  // tab-ended cell there; its width is taken over that block alone.
  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) continue;
      // Lines above the block lack this column, so they are written now, with the outer widths
      // only, before the block itself.
      writeLines(line0, i);
      line0 = i;
      int width = minWidth_;
      for (; i < line1; ++i) {
        const Line& line = lines_[i];
        if (column + 1 >= line.size()) break;
        // With padding 2 and a minimum of 0, cells "a" and "abc" give max(1 + 2, 3 + 2) = 5, so
        // "a" gets 4 spaces and "abc" 2.
        width = std::max(width, line[column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      // Line i ended the block and has no cell here, so the loop's step may pass it; line0 keeps
      // it to be written.
      line0 = i;
      if (i >= line1) return;
    }
    writeLines(line0, line1);
  }

  std::vector<Line> lines_;
  int minWidth_;
  int padding_;
  bool finalNewline_;
  std::vector<int> widths_;
  std::string out_;
};

}  // namespace

Status TableWriter::Flush() {
  if (buffer_.empty()) return Ok();
  std::string text = std::move(buffer_);
  buffer_.clear();
  const bool finalNewline = text.ends_with('\n');
  // Dropped so that splitting yields no empty last line; Layout puts it back.
  if (finalNewline) text.pop_back();
  std::vector<Line> lines;
  for (const auto& raw : base::Split(text, "\n")) {
    Line line;
    for (auto& piece : base::Split(raw, "\t")) {
      int width = base::DisplayWidth(piece);
      line.push_back(Cell{std::move(piece), width});
    }
    lines.push_back(std::move(line));
  }
  out_ << Layout(std::move(lines), minWidth_, padding_, finalNewline).Render();
  out_.flush();
  if (!out_) return Fail("write error");
  return Ok();
}

}  // namespace velmora::commands::shared
