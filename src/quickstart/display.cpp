/*
 * Lays out the quick start's plan and results as terminal text fitted to a width, or the plan as
 * JSON. The render functions turn a Run into rows of cells for a quickstartDisplay, whose table
 * measures the cells, narrows the columns and wraps the text. Colour is added after measuring,
 * since escape codes would count as text. When the columns cannot fit, table hands the same rows
 * to stacked, and both write through tableLines. Width and colour depth are settled when the
 * display is made. A write failure comes back as a Status, and the first one ends the rendering.
 */
#include "quickstart/display.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/display_width.h"
#include "base/json.h"
#include "base/terminal.h"
#include "base/text.h"
#include "quickstart/recipes.h"
#include "tui/style.h"
#include "tui/terminal.h"

namespace velmora::quickstart {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEmDash = "\xE2\x80\x94";
constexpr std::string_view kHeavyRule = "\xE2\x94\x81";  // ━
constexpr std::string_view kLightRule = "\xE2\x94\x80";  // ─

// A stream stays in its failed state, so a test after the last of several writes also catches a
// failure in an earlier one.
Status wrote(std::ostream& out) {
  if (!out) return WrapErr("failed to write quick-start output", Error("write error"));
  return Ok();
}

// The escape sequence opening a foreground colour at the depth: a basic
// colour by its number, or a palette / RGB grey for the table rules.
std::string basicCode(int n) { return std::to_string(n < 8 ? 30 + n : 90 + n - 8); }

// Gives only the parameters; styled adds the escape and the closing m. In the default case header
// makes no difference, and both rules get basicCode(8), which is 90. kNone lands there too, but
// styled then drops the code.
std::string ruleCode(ColorDepth depth, bool header) {
  switch (depth) {
    case ColorDepth::kTrueColor:
      return header ? "38;2;138;138;138" : "38;2;88;88;88";
    case ColorDepth::k256:
      return header ? "38;5;245" : "38;5;240";
    default:
      return basicCode(8);
  }
}

// An empty text gets no codes, so a blank cell at the end of a line leaves nothing that would stop
// rtrim.
std::string styled(std::string_view text, ColorDepth depth, std::string_view codes) {
  if (depth == ColorDepth::kNone || text.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}{}", codes, text, kReset);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The graphemes of a text (base::NextGrapheme), each with its cells: a word
// is broken between them, never inside one.
std::vector<std::pair<std::string_view, int>> graphemes(std::string_view text) {
  // The views point into text and are good only as long as it is, and the same holds for the
  // pieces breakPieces returns.
  std::vector<std::pair<std::string_view, int>> out;
  for (size_t i = 0; i < text.size();) {
    const base::Grapheme g = base::NextGrapheme(text.substr(i));
    out.emplace_back(text.substr(i, g.size), g.width);
    i += g.size;
  }
  return out;
}

// The pieces a word may be broken into when it is wider than its cell: after
// a hyphen or a slash (fine: also after a dot or an underscore) that follows
// something else and is not followed by another, and on either side of a
// wide character (ideographs break anywhere); never beside a character of no
// width.
std::vector<std::string_view> breakPieces(std::string_view word, bool fine) {
  const auto chars = graphemes(word);
  auto mark = [fine](std::string_view ch) {
    return ch == "-" || ch == "/" || (fine && (ch == "." || ch == "_"));
  };
  std::vector<std::string_view> out;
  size_t from = 0, at = 0;
  bool content = false;  // the piece so far holds more than marks
  // at is the byte offset just past the current grapheme, where a break would cut. "--dry-run"
  // gives "--dry-" and "run", because the leading hyphens have no content before them. "a//b"
  // gives "a//" and "b", because the first slash is followed by another mark.
  for (size_t i = 0; i < chars.size(); ++i) {
    at += chars[i].first.size();
    const bool isMark = mark(chars[i].first);
    content = content || !isMark;
    if (i + 1 == chars.size()) break;
    // Never beside a character of no width (a combining mark, a joiner).
    if (chars[i].second == 0 || chars[i + 1].second == 0) continue;
    const bool afterMark = isMark && content && !mark(chars[i + 1].first);
    const bool wide = chars[i].second > 1 || chars[i + 1].second > 1;
    if (afterMark || wide) {
      out.push_back(word.substr(from, at - from));
      from = at;
      // The new piece has no content yet, so a hyphen that directly follows a wide character stays
      // with the text after it.
      content = false;
    }
  }
  // The rest is added without a test, so there is at least one piece; an empty word gives one
  // empty piece.
  out.push_back(word.substr(from));
  return out;
}

// The cells the widest piece of the text takes: the narrowest cell its words
// wrap into unbroken but at hyphens, slashes and wide characters.
int narrowestCell(std::string_view text) {
  int w = 0;
  for (const std::string& para : tui::SplitLines(text)) {
    for (const std::string& word : base::Split(para, " ")) {
      // Only the coarse breaks count here, so dots and underscores do not lower the result:
      // "text-embed_x" needs 7 cells, for "embed_x". wrapCell turns to the finer breaks only at
      // widths below this.
      for (std::string_view piece : breakPieces(word, false)) {
        w = std::max(w, tui::DisplayWidth(piece));
      }
    }
  }
  return w;
}

// The text's words filled into lines of at most width cells. A word wider
// than that is broken after its hyphens and slashes (and around its wide
// characters), a piece still too wide after its dots and underscores, and
// one wider yet between graphemes. Line feeds in the text are kept.
std::vector<std::string> wrapCell(std::string_view text, int width) {
  std::vector<std::string> out;
  // Callers subtract margins from a width and may arrive at zero or less.
  if (width < 1) width = 1;
  for (const std::string& para : tui::SplitLines(text)) {
    std::string cur;
    int curW = 0;
    auto flush = [&] {
      out.push_back(cur);
      cur.clear();
      curW = 0;
    };
    // Puts unit on the line (after a blank when asked), or on a new one when
    // it does not fit there; false, and nothing put, when it fits on no line
    // unless forced.
    auto put = [&](std::string_view unit, bool blank, bool force) {
      const int w = tui::DisplayWidth(unit);
      const int sep = blank && curW > 0 ? 1 : 0;
      if (curW > 0 && curW + sep + w <= width) {
        if (sep > 0) cur += ' ';
        cur += unit;
        curW += sep + w;
        return true;
      }
      if (w > width && !force) return false;
      if (curW > 0) flush();
      cur = unit;
      curW = w;
      return true;
    };
    bool any = false;
    for (const std::string& word : base::Split(para, " ")) {
      // Repeated blanks produce empty words, which are dropped so that the blanks collapse into
      // one. The first word goes through even when empty; it leaves curW at 0, so leading blanks
      // vanish as well.
      if (word.empty() && any) continue;
      any = true;
      // At width 8, "ab foo-barbaz" first puts "ab". The second word has 10 cells and fits on no
      // line, so its pieces are tried: "foo-" joins to make "ab foo-" (7 cells), and "barbaz" goes
      // on the next line.
      if (put(word, true, false)) continue;
      bool blank = true;  // before the word's first piece
      for (std::string_view piece : breakPieces(word, false)) {
        if (!put(piece, blank, false)) {
          for (std::string_view finer : breakPieces(piece, true)) {
            if (!put(finer, blank, false)) {
              // The last resort is forced, so a grapheme of two cells in a column of one goes over
              // the width rather than being lost.
              for (const auto& ch : graphemes(finer)) {
                (void)put(ch.first, blank, true);
                blank = false;
              }
            }
            blank = false;
          }
        }
        // The word has begun, so its remaining pieces must join without a blank between them.
        blank = false;
      }
    }
    // Pushed even when empty, which keeps an empty line of the text as a line of the cell.
    out.push_back(cur);
  }
  return out;
}

int cellWidth(std::string_view text) {
  int w = 0;
  for (const std::string& l : tui::SplitLines(text)) w = std::max(w, tui::DisplayWidth(l));
  return w;
}

void rtrim(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

quickstartDisplay newQuickstartDisplay(std::ostream& out, base::StreamFd outFd,
                                       const TerminalColumnsFunc& columns,
                                       const base::EnvLookup& lookupEnv) {
  // The terminal is asked only for a descriptor that is not negative. No answer, or a width of
  // zero, leaves the default, and a very wide terminal is capped so that tables stay readable in
  // one glance.
  int width = quickstartDefaultWidth;
  if (outFd.fd >= 0) {
    if (auto cols = columns(outFd.fd); cols && *cols > 0) {
      width = std::min(*cols, quickstartLargestWidth);
    }
  }
  return quickstartDisplay(out, width,
                           base::OutputColorDepth(outFd, base::ColorPolicy::kTerminal, lookupEnv));
}

// basicCode maps 0 to 7 onto 30 to 37, and 8 and up onto 90 and up. Colour 3 therefore gives 33,
// and in bold "1;33".
std::string quickstartDisplay::paint(std::string_view text, Color c, bool bold) const {
  std::string codes = basicCode(static_cast<int>(c));
  if (bold) codes = "1;" + codes;
  return styled(text, depth_, codes);
}

Status quickstartDisplay::heading(std::string_view title) {
  out_ << paint(title, Color::kCyan, true) << '\n';
  return wrote(out_);
}

// Adds no line feed and escapes nothing, so the caller supplies both where they are needed.
Status quickstartDisplay::line(std::string_view text) {
  out_ << text;
  return wrote(out_);
}

Status quickstartDisplay::table(const std::vector<std::string>& headers,
                                const std::vector<std::vector<std::string>>& rows,
                                int statusColumn) {
  // Without rows nothing is written, not even the headers.
  if (rows.empty()) return Ok();
  const size_t n = headers.size();
  std::vector<int> widths(n);
  for (size_t c = 0; c < n; ++c) {
    int w = cellWidth(headers[c]);
    for (const auto& row : rows) {
      if (c < row.size()) w = std::max(w, cellWidth(row[c]));
    }
    // The two extra cells are the blanks that emitRow puts on either side of the text.
    widths[c] = w + 2;
  }
  // Held columns give up width only when no other column can. The ID column is recognised by its
  // header text, so renaming that header would release it.
  auto held = [&](size_t c) {
    return c == 0 || static_cast<int>(c) == statusColumn || headers[c] == "Resource ID";
  };
  // No column narrower than its widest unbreakable piece (and its blanks).
  std::vector<int> floors(n);
  for (size_t c = 0; c < n; ++c) {
    int w = narrowestCell(headers[c]);
    for (const auto& row : rows) {
      if (c < row.size()) w = std::max(w, narrowestCell(row[c]));
    }
    // Three cells leave one for text between the two blanks.
    floors[c] = std::max(3, w + 2);
  }
  // One blank stands between neighbouring columns, so columns of 10, 20 and 8 cells take 38 + 2 =
  // 40. With 36 cells available, 4 have to go; with 40 or more, limit equals natural and nothing
  // is narrowed.
  int natural = static_cast<int>(n) - 1;
  for (int w : widths) natural += w;
  const int limit = std::min(width_ - quickstartTableIndent, natural);
  // Narrow the widest columns one cell at a time, the held ones last.
  int excess = natural - limit;
  for (; excess > 0; --excess) {
    int pick = -1;
    // The first pass looks at the free columns, the second at all of them. Each picks the widest
    // column above its floor, the leftmost on a tie. Free columns of 12 and 10 cells that must
    // lose 3 become 11, then 10, then 9 beside 10, so the widths even out.
    for (int pass = 0; pass < 2 && pick < 0; ++pass) {
      for (size_t c = 0; c < n; ++c) {
        if ((pass == 0 && held(c)) || widths[c] <= floors[c]) continue;
        if (pick < 0 || widths[c] > widths[pick]) pick = static_cast<int>(c);
      }
    }
    // Each column has reached its floor, and the excess that remains is what sends the rows to
    // stacked.
    if (pick < 0) break;
    --widths[pick];
  }
  // Too narrow for the columns: each row as its labels and values.
  if (excess > 0) return stacked(headers, rows, statusColumn);

  // This too depends on the header text, as the results screen writes it.
  auto rightAligned = [&](size_t c) { return headers[c] == "Test time"; };
  const std::string indent(quickstartTableIndent, ' ');
  std::vector<std::string> lines;
  auto emitRow = [&](const std::vector<std::string>& cells, bool header) {
    std::vector<std::vector<std::string>> wrapped(n);
    size_t height = 1;
    for (size_t c = 0; c < n; ++c) {
      wrapped[c] = wrapCell(c < cells.size() ? cells[c] : "", widths[c] - 2);
      height = std::max(height, wrapped[c].size());
    }
    for (size_t l = 0; l < height; ++l) {
      std::string text = indent;
      for (size_t c = 0; c < n; ++c) {
        if (c > 0) text += ' ';
        const std::string cell = l < wrapped[c].size() ? wrapped[c][l] : "";
        // Padding is counted on the plain cell, because the escape codes added below take no cells
        // on the screen.
        const int pad = std::max(0, widths[c] - 2 - tui::DisplayWidth(cell));
        std::string shown = cell;
        if (header) {
          shown = styled(cell, depth_, "1");
        } else if (static_cast<int>(c) == statusColumn) {
          // The colour comes from the whole cell, not the wrapped line, so "check ownership"
          // broken over two lines is yellow on both.
          shown = paint(cell, quickstartStatusColor(cells[c]));
        }
        text += ' ';
        if (rightAligned(c)) text += std::string(pad, ' ') + shown;
        if (!rightAligned(c)) text += shown + std::string(pad, ' ');
        text += ' ';
      }
      // The padding lies outside the colour codes, so blanks at the end of the line can be cut
      // here.
      rtrim(text);
      lines.push_back(std::move(text));
    }
  };
  auto rule = [&](std::string_view ch, bool headerRule) {
    std::string text;
    // Each segment is as wide as its column, with the same single blank between, so the rules line
    // up with the cells.
    for (size_t c = 0; c < n; ++c) {
      if (c > 0) text += ' ';
      text += repeat(ch, widths[c]);
    }
    lines.push_back(indent + styled(text, depth_, ruleCode(depth_, headerRule)));
  };

  emitRow(headers, true);
  rule(kHeavyRule, true);
  for (size_t r = 0; r < rows.size(); ++r) {
    // Light rules stand between rows only; the last row is followed by the blank line from
    // tableLines.
    if (r > 0) rule(kLightRule, false);
    emitRow(rows[r], false);
  }
  return tableLines(lines);
}

Status quickstartDisplay::tableLines(const std::vector<std::string>& lines) {
  // The text before a table is expected to have ended its own line, so this line feed makes a
  // blank line, and the pair at the end makes another.
  out_ << '\n';
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out_ << '\n';
    out_ << lines[i];
  }
  out_ << "\n\n";
  return wrote(out_);
}

Status quickstartDisplay::stacked(const std::vector<std::string>& headers,
                                  const std::vector<std::vector<std::string>>& rows,
                                  int statusColumn) {
  int labelW = 0;
  for (const std::string& h : headers) labelW = std::max(labelW, tui::DisplayWidth(h));
  int valueFloor = 0;
  for (const auto& row : rows) {
    for (const std::string& cell : row) valueFloor = std::max(valueFloor, narrowestCell(cell));
  }
  // As wide as a table may be: a blank, the label, two blanks, the value and
  // a blank; or, below the label, the value indented by two blanks more.
  const int tableW = width_ - quickstartTableIndent;
  // With tableW at 40 and a longest label of 11 cells, beside is 40 - 1 - 11 - 2 - 1 = 25. If no
  // value has a piece wider than 25, the values stand beside their labels. A single piece of 30
  // moves all values below the labels, where they get 40 - 4 = 36 cells.
  const int beside = tableW - 1 - labelW - 2 - 1;
  const bool side = beside >= valueFloor;
  const int valueW = side ? beside : tableW - 4;
  const std::string indent(quickstartTableIndent, ' ');
  std::vector<std::string> lines;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) {
      lines.push_back(indent + styled(repeat(kLightRule, tableW), depth_, ruleCode(depth_, false)));
    }
    for (size_t c = 0; c < headers.size(); ++c) {
      const std::string cell = c < rows[r].size() ? rows[r][c] : "";
      const std::string label = styled(headers[c], depth_, "1");
      // Coloured by the whole cell, as in table, so wrapped lines of one status match.
      auto shown = [&](const std::string& text) {
        return static_cast<int>(c) == statusColumn ? paint(text, quickstartStatusColor(cell))
                                                   : text;
      };
      const std::vector<std::string> wrapped = wrapCell(cell, valueW);
      if (!side) lines.push_back(indent + " " + label);
      for (size_t l = 0; l < wrapped.size(); ++l) {
        std::string text = indent;
        if (side) {
          text += ' ';
          // Only the first line shows the label; later lines get blanks of the same width, which
          // keeps the values in one column. The padding is measured on the header, as label may
          // hold escape codes.
          text += l == 0 ? label + std::string(labelW - tui::DisplayWidth(headers[c]), ' ')
                         : std::string(labelW, ' ');
          text += "  ";
        } else {
          text += "   ";
        }
        text += shown(wrapped[l]);
        rtrim(text);
        lines.push_back(std::move(text));
      }
    }
  }
  return tableLines(lines);
}

Status quickstartDisplay::resourceIDs(const std::vector<Step>& steps) {
  bool first = true;
  for (const Step& s : steps) {
    if (s.ResourceID.empty()) continue;
    // The heading waits for the first ID, so steps without any produce no output at all.
    if (first) VELMORA_TRY(heading("Resource IDs"));
    first = false;
    out_ << fmt::format("{}:\n  {}\n", s.Kind, base::EscapeControls(s.ResourceID));
  }
  return wrote(out_);
}

// Compares the status text itself. A status not named here is grey, so a new one needs an entry to
// get a colour of its own.
Color quickstartStatusColor(std::string_view status) {
  if (status == "succeeded" || status == "reused" || status == "keep") return Color::kGreen;
  if (status == "failed" || status == "delete") return Color::kRed;
  if (status == "planned" || status == "creating" || status == "testing") return Color::kCyan;
  if (status == "blocked" || status == "unknown" || status == "check ownership") {
    return Color::kYellow;
  }
  return Color::kGrey;
}

std::string quickstartTestTime(const Step& step) {
  // A positive time is shown whatever the status, so a failed test that took 120 ms still says so.
  // A zero counts as measured only for a model that succeeded or was reused, giving "0 ms"; the
  // other cases show a dash.
  if (step.LatencyMS > 0) return fmt::format("{} ms", step.LatencyMS);
  if (step.Kind == kKindSpace) return std::string(kEmDash);
  if (step.Status != kStatusSucceeded && step.Status != kStatusReused) {
    return std::string(kEmDash);
  }
  return fmt::format("{} ms", step.LatencyMS);
}

std::string quickstartPreviewDetails(const Step& step) {
  if (step.Status == kStatusUnavailable) return "Not offered by this provider";
  const Spec& s = step.Spec;
  if (!s.Model.empty()) {
    // The fields are escaped one by one and not as a joined text, because the line feeds between
    // them are layout that wrapCell keeps.
    return fmt::format("{}\nName: {}\nProvider: {}\nEndpoint: {}\nAPI path: {}",
                       base::EscapeControls(s.Model), base::EscapeControls(s.Name),
                       base::EscapeControls(s.Provider), base::EscapeControls(s.Endpoint),
                       base::EscapeControls(s.APIPath));
  }
  return base::EscapeControls(s.Name);
}

Status renderQuickstartPlanScreen(quickstartDisplay& d, const Run& run, bool dryRun) {
  VELMORA_TRY(d.heading("Quickstart plan"));
  VELMORA_TRY(d.line(fmt::format("Server: {}\nProvider: {}\n", base::EscapeControls(run.ServerURL),
                                 ProviderName(run.Plan.Provider))));
  std::vector<std::vector<std::string>> rows;
  for (const Step& s : run.Steps) rows.push_back({s.Kind, quickstartPreviewDetails(s), s.Status});
  // Resource and Status are held columns in table, so Configuration is the one that narrows first.
  VELMORA_TRY(d.table({"Resource", "Configuration", "Status"}, rows, 2));
  if (run.Plan.WithSpace) {
    VELMORA_TRY(
        d.line("Space chunking: recursive, 512 characters, 64-character overlap; separator kept at "
               "end.\n"));
  }
  if (dryRun) {
    return d.line(
        "Dry run: no server calls, provider tests, or saved receipt. Reuse and permissions are "
        "checked when applied.\n");
  }
  return d.line(
      "Matching quickstart resources and manually configured resources with the same key may be "
      "reused. Model tests contact the provider and may incur usage charges.\n");
}

Status renderQuickstartPreview(std::ostream& out, base::StreamFd outFd, const Run& run,
                               std::string_view format, bool dryRun,
                               const TerminalColumnsFunc& columns,
                               const base::EnvLookup& lookupEnv) {
  // Any format other than this exact word gets the screen. ordered_json keeps the keys in the
  // order they are set here, and neither the width nor the colour depth is looked up.
  if (format == "json") {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["dryRun"] = dryRun;
    doc["serverUrl"] = run.ServerURL;
    doc["plan"] = PlanToJSON(run.Plan);
    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (const Step& s : run.Steps) steps.push_back(StepToJSON(s));
    doc["steps"] = std::move(steps);
    out << base::WriteJSON(doc, base::JSONStyle{-1, true});
    return wrote(out);
  }
  quickstartDisplay d = newQuickstartDisplay(out, outFd, columns, lookupEnv);
  return renderQuickstartPlanScreen(d, run, dryRun);
}

Status renderQuickstartResultScreen(quickstartDisplay& d, const Run& run, const Error* runError,
                                    const quickstartNextCommands& commands) {
  std::string_view title = "Quickstart results";
  bool interrupted = false;
  // The cancellation may be wrapped in other errors, so the whole cause chain is searched. A null
  // runError skips the loop.
  for (const Error* e = runError; e != nullptr && !interrupted; e = e->cause()) {
    interrupted = e->kind() == ErrorKind::kCanceled;
  }
  if (interrupted) {
    // A run the user broke off failed at nothing.
    title = "Quickstart interrupted";
  } else if (runError != nullptr) {
    // An error outranks the phase, so a finished or rolled-back run that reports one is not called
    // complete or undone. With no error and any other phase, the first title stands.
    title = "Quickstart needs attention";
  } else if (run.Phase == kPhaseRolledBack) {
    title = "Quickstart undone";
  } else if (run.Phase == kPhaseFinished) {
    title = "Quickstart complete";
  }
  VELMORA_TRY(d.heading(title));
  VELMORA_TRY(d.line(fmt::format("Run: {}\nServer: {}\n", base::EscapeControls(run.ID),
                                 base::EscapeControls(run.ServerURL))));
  std::vector<std::vector<std::string>> rows;
  for (const Step& s : run.Steps) {
    std::string id =
        s.ResourceID.empty() ? std::string(kEmDash) : base::EscapeControls(s.ResourceID);
    // The IDs get a column only on a wide display; otherwise resourceIDs lists them below the
    // table. The cells pushed here must match the headers chosen after the loop, so both places
    // ask d.wide().
    if (d.wide()) {
      rows.push_back({s.Kind, s.Status, id, quickstartTestTime(s)});
    } else {
      rows.push_back({s.Kind, s.Status, quickstartTestTime(s)});
    }
  }
  if (d.wide()) {
    VELMORA_TRY(d.table({"Resource", "Status", "Resource ID", "Test time"}, rows, 1));
  } else {
    VELMORA_TRY(d.table({"Resource", "Status", "Test time"}, rows, 1));
    VELMORA_TRY(d.resourceIDs(run.Steps));
  }
  for (const Step& s : run.Steps) {
    if (!s.Error.empty()) {
      VELMORA_TRY(d.line(fmt::format("{}: {}\n", s.Kind, base::EscapeControls(s.Error))));
    }
    // The notice is for a model taken over from an existing resource that ended well although the
    // supplied key was not compared with the stored one.
    if (s.Kind != kKindSpace && !s.ReusedFrom.empty() && !s.KeyVerified &&
        (s.Status == kStatusSucceeded || s.Status == kStatusReused)) {
      VELMORA_TRY(d.line(fmt::format(
          "{}: tested the existing stored key; your supplied key is unverified because the "
          "stored credential could not be read.\n",
          s.Kind)));
    }
  }
  for (const std::string& w : run.Warnings) {
    VELMORA_TRY(d.line(fmt::format("Warning: {}\n", base::EscapeControls(w))));
  }
  VELMORA_TRY(d.line("\n"));
  VELMORA_TRY(d.heading("Next steps"));
  // The order here is the order on the screen. An empty text drops its line together with the
  // label, so a caller leaves a field empty to hide that step.
  const std::pair<std::string_view, const std::string*> labelled[] = {
      {"Upload", &commands.Upload},          {"Search", &commands.Search},
      {"Search note", &commands.SearchNote}, {"Retry", &commands.Retry},
      {"Retry note", &commands.RetryNote},   {"Undo", &commands.Undo},
  };
  for (const auto& [label, text] : labelled) {
    if (!text->empty()) VELMORA_TRY(d.line(fmt::format("{}: {}\n", label, *text)));
  }
  return Ok();
}

}  // namespace velmora::quickstart
