// An aligning column writer for tables: text is written with cells ended by
// tabs and lines ended by line feeds; Flush lays the cells out in columns.
// Each column (of adjacent lines that have a cell there) is filled with
// blanks to the width of its widest cell plus the padding; the text after a
// line's last tab is not part of any column and is not filled. Widths count
// terminal cells (base::DisplayWidth).
//
//   TableWriter tw(cmd.Out());
//   tw.Write("ID\tNAME\n");
//   tw.Write(fmt::format("{}\t{}\n", id, name));
//   if (!tw.Flush()) ...
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::commands::shared {

class TableWriter {
 public:
  // minWidth: least width of a column cell, padding included; padding: blanks
  // added to the widest cell of each column.
  explicit TableWriter(std::ostream& out, int minWidth = 0, int padding = 2)
      : out_(out), minWidth_(minWidth), padding_(padding) {}

  void Write(std::string_view text) { buffer_.append(text); }
  // Writes the laid-out text; fails when the stream does.
  Status Flush();

 private:
  std::ostream& out_;
  int minWidth_;
  int padding_;
  std::string buffer_;
};

}  // namespace velmora::commands::shared
