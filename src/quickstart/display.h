// The quick start's screens for people: the plan screen, the result screen
// and the primitives (headings, width-adaptive tables, the resource-ID list)
// the undo review is drawn with too.
//
// A display is made for one screen over one output. It measures the output
// (terminal columns; 100 when it is no terminal, at most 120) and the colour
// depth the output supports (none, 16, 256 or true colour, from the terminal
// and NO_COLOR / TERM / COLORTERM, see base::DetectColorDepth), and styles
// headings and tables for that depth; the plain lines between them are
// written as they are.
//
//   auto& e = env::Of(cmd);
//   auto d = newQuickstartDisplay(cmd.Out(), e.terminalColumns, e.lookupEnv);
//   VELMORA_TRY(d.heading("Quickstart plan"));
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/terminal.h"

namespace velmora::quickstart {

struct Run;
struct Step;

inline constexpr int quickstartWideTableWidth = 80;
inline constexpr int quickstartTableIndent = 1;
inline constexpr int quickstartDefaultWidth = 100;
inline constexpr int quickstartLargestWidth = 120;

using ColorDepth = base::ColorDepth;

// The basic terminal colours the screens use, by their number among the 16.
enum class Color { kRed = 1, kGreen = 2, kYellow = 3, kCyan = 6, kGrey = 8 };

class quickstartDisplay {
 public:
  quickstartDisplay(std::ostream& out, int width, ColorDepth depth)
      : out_(out), width_(width), depth_(depth) {}

  int width() const { return width_; }
  bool wide() const { return width_ >= quickstartWideTableWidth; }
  ColorDepth depth() const { return depth_; }
  std::ostream& out() { return out_; }

  // The title in bold cyan and a line feed.
  Status heading(std::string_view title);
  // A table of the rows under the headers; statusColumn (or -1) names the
  // column whose cells take their status colour. No rows: nothing. Cells
  // wrap at blanks (a word wider than its column after its hyphens and
  // slashes), and no column is narrowed below its widest such piece: a
  // display too narrow for that shows each row as labels and values.
  Status table(const std::vector<std::string>& headers,
               const std::vector<std::vector<std::string>>& rows, int statusColumn);
  // "Resource IDs" and each step's kind and ID; nothing when no step has one.
  Status resourceIDs(const std::vector<Step>& steps);
  // Writes text as it is.
  Status line(std::string_view text);

  // The text in a basic colour (and bold) at this display's depth.
  std::string paint(std::string_view text, Color c, bool bold = false) const;

 private:
  // The rows of a table too narrow for its columns, one after the other:
  // each cell under its header as a label, the value beside it or, when the
  // values do not fit there, below it.
  Status stacked(const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows, int statusColumn);

  // A table's lines, with the blank line before and after it.
  Status tableLines(const std::vector<std::string>& lines);

  std::ostream& out_;
  int width_;
  ColorDepth depth_;
};

// Measures the column count of the terminal on fd (nullopt when it cannot).
using TerminalColumnsFunc = std::function<std::optional<int>(int fd)>;

// A display over the output out, which is on outFd (as the command's
// streams say), measured: the terminal's columns (by columns) when the output
// is a terminal (100 when that fails or gives 0 or less, at most 120), 100 for
// any other output; its colour depth from the terminal and the variables
// lookupEnv gives.
quickstartDisplay newQuickstartDisplay(std::ostream& out, base::StreamFd outFd,
                                       const TerminalColumnsFunc& columns,
                                       const base::EnvLookup& lookupEnv);

Color quickstartStatusColor(std::string_view status);
// "%d ms", or "—" for a space or a step that did not succeed or reuse.
std::string quickstartTestTime(const Step& step);
// The configuration cell of the plan screen.
std::string quickstartPreviewDetails(const Step& step);

// The plan preview: "json" writes one line with dryRun, serverUrl, plan and
// steps; any other format draws the plan screen on a display over out and
// outFd (see newQuickstartDisplay).
Status renderQuickstartPreview(std::ostream& out, base::StreamFd outFd, const Run& run,
                               std::string_view format, bool dryRun,
                               const TerminalColumnsFunc& columns,
                               const base::EnvLookup& lookupEnv);
Status renderQuickstartPlanScreen(quickstartDisplay& d, const Run& run, bool dryRun);

// The commands offered after a run, in their printed order.
struct quickstartNextCommands {
  std::string Upload;
  std::string Search;
  std::string SearchNote;
  std::string Retry;
  std::string RetryNote;
  std::string Undo;
};

// The result screen; runError is the run's error, or nullptr.
Status renderQuickstartResultScreen(quickstartDisplay& d, const Run& run, const Error* runError,
                                    const quickstartNextCommands& commands);

}  // namespace velmora::quickstart
