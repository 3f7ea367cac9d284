/*
 * Turns key messages into edits, cursor moves and scrolling, and draws the result as strings of
 * styled terminal text. The two editors hold decoded characters, drop or expand control characters
 * on the way in, and keep their cursor within the text after each key. Drawing regroups those
 * characters into graphemes to choose which part fits the width in cells. The viewport and the
 * list keep a position that is clamped again when their content is replaced; the list works out
 * its matches and its page from the filter and cursor whenever they are asked for.
 */
#include "tui/widgets.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/display_width.h"
#include "base/text.h"

namespace velmora::tui {
namespace {

const Key* KeyOf(const Msg& msg) {
  if (auto* k = As<KeyMsg>(msg)) return &k->key;
  return nullptr;
}

// The cursor cell: reverse video whatever the colour mode (it is not a
// colour, and without it the cursor would be invisible).
std::string CursorCell(const std::string& under) {
  // An empty argument stands for a cursor past the end of the text; the space gives reverse video
  // a cell to show.
  return Style().Reverse().Render(under.empty() ? " " : under, ColorMode::kAnsi256);
}

// The graphemes of a text held as characters (base::NextGrapheme): where
// each starts, as an index into the characters, and its cells. A window on the
// text starts and ends at these, so it shows no part of one.
struct Graphemes {
  std::vector<int> start;  // one more than the graphemes: the last is the end
  std::vector<int> cells;

  // The characters are encoded to UTF-8 because NextGrapheme works on bytes, and byteAt leads from
  // its byte sizes back to character indices. For "e", U+0301, "x" the first two characters form
  // one grapheme, so start is {0, 2, 3}. An empty text gives start {0} and no cells.
  explicit Graphemes(const std::u32string& s) {
    std::string text;
    std::vector<size_t> byteAt;  // where each character starts in text
    byteAt.reserve(s.size() + 1);
    for (char32_t c : s) {
      byteAt.push_back(text.size());
      base::AppendRune(text, c);
    }
    // The end of the text is an entry too, so the inner loop below stops there without running off
    // byteAt.
    byteAt.push_back(text.size());
    size_t at = 0;
    int i = 0;
    while (at < text.size()) {
      start.push_back(i);
      const base::Grapheme g = base::NextGrapheme(std::string_view(text).substr(at));
      cells.push_back(g.width);
      at += g.size;
      while (byteAt[static_cast<size_t>(i)] < at) ++i;
    }
    start.push_back(i);
  }
  int Count() const { return static_cast<int>(cells.size()); }
  // The grapheme that holds character pos (Count() at the end of the text).
  int Of(int pos) const {
    // upper_bound finds the first start past pos, and the grapheme before it holds pos. With start
    // {0, 2, 3}, positions 0 and 1 give 0, position 2 gives 1, and position 3, the end, gives 2,
    // which is Count().
    return static_cast<int>(std::upper_bound(start.begin(), start.end(), pos) - start.begin()) - 1;
  }
  // Cells of graphemes [from, to).
  int Cells(int from, int to) const {
    int w = 0;
    for (int g = from; g < to; ++g) w += cells[static_cast<size_t>(g)];
    return w;
  }
  // Graphemes [from, to) of s, the text they were read from.
  std::string Text(const std::u32string& s, int from, int to) const {
    const int a = start[static_cast<size_t>(from)], b = start[static_cast<size_t>(to)];
    return FromU32(s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
  }
};

// The first grapheme of a text, which must not be empty.
std::string FirstGrapheme(std::string_view s) {
  return std::string(s.substr(0, base::NextGrapheme(s).size));
}

// Text as typed may hold characters that must not reach the screen.
std::u32string Printable(const std::u32string& s, bool keepNewlines) {
  // The result can be longer or shorter than the input, so the Insert methods measure it against
  // their limit after this step and not before.
  std::u32string out;
  for (char32_t c : s) {
    // Dropping the carriage return turns a pasted CR LF into a single line break.
    if (c == '\r') continue;
    if (c == '\n' && keepNewlines) {
      out += c;
      continue;
    }
    // Tested before the control range below, which would otherwise drop the tab. Four spaces also
    // keep every stored character clear of tab stops, so widths can be added up.
    if (c == '\t') {
      out += U"    ";
      continue;
    }
    // Drops the C0 controls, DEL and the C1 controls. A newline ends up here too when keepNewlines
    // is false, so lines pasted into a single-line input are joined with nothing between them.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    out += c;
  }
  return out;
}

}  // namespace

std::u32string ToU32(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    // DecodeRune reports through n how many bytes it took, and the loop moves on by that much.
    int n = 1;
    out += base::DecodeRune(s.substr(i), n);
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string FromU32(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) base::AppendRune(out, c);
  return out;
}

bool KeyBinding::Matches(const Key& k) const {
  if (!enabled) return false;
  // Names are compared as exact strings, so the entries in keys must be spelled the way
  // Key::String writes them, such as "esc". A disabled binding matches nothing.
  std::string name = k.String();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

// ---- TextInput -------------------------------------------------------------------

void TextInput::SetValue(const std::string& v) {
  value_ = Printable(ToU32(v), false);
  // Cut after Printable, so the limit counts the characters that are kept, with a tab as four. The
  // length test matters: resize on a shorter text would pad it.
  if (charLimit > 0 && static_cast<int>(value_.size()) > charLimit)
    value_.resize(static_cast<size_t>(charLimit));
  pos_ = static_cast<int>(value_.size());
  // The window starts over at the left; the next View moves it right as far as the cursor at the
  // end requires.
  offset_ = 0;
}

// If this leaves more text than charLimit, Insert adds nothing until deletions bring the length
// below the limit.
void TextInput::SetValueUnlimited(const std::string& v) {
  value_ = Printable(ToU32(v), false);
  pos_ = static_cast<int>(value_.size());
  offset_ = 0;
}

std::string TextInput::Value() const { return FromU32(value_); }

// The clamp lets Update pass pos_ - 1 or pos_ + 1 without looking: at either end the cursor just
// stays.
void TextInput::SetCursor(int pos) { pos_ = std::clamp(pos, 0, static_cast<int>(value_.size())); }

void TextInput::Insert(const std::u32string& s) {
  std::u32string add = Printable(s, false);
  if (charLimit > 0) {
    // With a limit of 10 and 8 characters held, pasting "abcd" inserts "ab". Room is negative
    // after an unlimited value longer than the limit, hence the test for zero or less before the
    // cast to size_t.
    int room = charLimit - static_cast<int>(value_.size());
    if (room <= 0) return;
    if (static_cast<int>(add.size()) > room) add.resize(static_cast<size_t>(room));
  }
  value_.insert(static_cast<size_t>(pos_), add);
  pos_ += static_cast<int>(add.size());
}

Cmd TextInput::Update(const Msg& msg) {
  const Key* k = KeyOf(msg);
  if (!focused_ || k == nullptr) return nullptr;
  const std::string name = k->String();
  switch (k->type) {
    case KeyType::kRunes:
      // A key held with alt is a chord and not text, so it is not inserted.
      if (!k->alt) Insert(ToU32(k->runes));
      break;
    case KeyType::kSpace:
      Insert(U" ");
      break;
    case KeyType::kBackspace:
      // The cursor steps back first, so the erase hits the character before it. One character
      // goes, not one grapheme: a combining mark is deleted before its base letter.
      if (pos_ > 0) value_.erase(static_cast<size_t>(--pos_), 1);
      break;
    case KeyType::kDelete:
      if (pos_ < static_cast<int>(value_.size())) value_.erase(static_cast<size_t>(pos_), 1);
      break;
    case KeyType::kLeft:
      SetCursor(pos_ - 1);
      break;
    case KeyType::kRight:
      SetCursor(pos_ + 1);
      break;
    case KeyType::kHome:
      pos_ = 0;
      break;
    case KeyType::kEnd:
      pos_ = static_cast<int>(value_.size());
      break;
    case KeyType::kCtrl:
      if (name == "ctrl+a") pos_ = 0;
      if (name == "ctrl+e") pos_ = static_cast<int>(value_.size());
      if (name == "ctrl+u") {
        value_.erase(0, static_cast<size_t>(pos_));
        pos_ = 0;
      }
      if (name == "ctrl+k") value_.resize(static_cast<size_t>(pos_));
      // Skips the spaces before the cursor, then the word before those, and erases from there to
      // the cursor. In "foo bar " with the cursor at 8, i goes to 7 and then to 4, which leaves
      // "foo ".
      if (name == "ctrl+w") {
        int i = pos_;
        while (i > 0 && value_[static_cast<size_t>(i - 1)] == U' ') --i;
        while (i > 0 && value_[static_cast<size_t>(i - 1)] != U' ') --i;
        value_.erase(static_cast<size_t>(i), static_cast<size_t>(pos_ - i));
        pos_ = i;
      }
      break;
    default:
      break;
  }
  return nullptr;
}

std::string TextInput::View(ColorMode mode) const {
  std::string out = promptStyle.Render(prompt, mode);
  if (value_.empty() && !placeholder.empty()) {
    if (focused_) {
      // The cursor sits on the first grapheme of the placeholder, so the rest is drawn from the
      // byte after it and the hint keeps its length.
      const std::string first = FirstGrapheme(placeholder);
      out += CursorCell(first);
      out += placeholderStyle.Render(placeholder.substr(first.size()), mode);
    } else {
      out += placeholderStyle.Render(placeholder, mode);
    }
    return out;
  }
  // Keep the cursor inside the visible window of `width` cells. The window
  // and the cursor cover whole graphemes: the cursor shows the one it is in.
  const Graphemes gs(value_);
  const int at = gs.Of(pos_);
  int from = 0, to = gs.Count();
  if (width > 0) {
    // offset_ is a character index, so it is mapped to its grapheme first. Capping it at the
    // cursor's grapheme pulls the window left when the cursor moves before it; the loop below
    // pushes it right, with one cell kept for the cursor. With width 5 and ten one-cell
    // characters, a cursor at the end gives off = 6: four characters and the cursor cell.
    int off = std::clamp(gs.Of(offset_), 0, at);
    while (gs.Cells(off, at) + 1 > width && off < at) ++off;
    from = off;
    to = from;
    while (to < gs.Count() && gs.Cells(from, to + 1) <= width) ++to;
    // The window start is remembered between draws, so the text stays still while the cursor moves
    // inside the window. This is the one piece of state that drawing changes, and it needs the
    // cast because View is const.
    const_cast<TextInput*>(this)->offset_ = gs.start[static_cast<size_t>(from)];
  }
  auto piece = [&](int a, int b) { return gs.Text(value_, a, b); };
  out += textStyle.Render(piece(from, at), mode);
  if (focused_) {
    const bool over = at < gs.Count();
    out += CursorCell(over ? piece(at, at + 1) : "");
    // A cursor at the end covers no grapheme, so there is nothing to skip. When the grapheme under
    // the cursor is wider than the cells left, restFrom can pass to, and the test below avoids a
    // backwards range.
    const int restFrom = at + (over ? 1 : 0);
    if (restFrom < to) out += textStyle.Render(piece(restFrom, to), mode);
  } else if (at < to) {
    out += textStyle.Render(piece(at, to), mode);
  }
  return out;
}

// ---- TextArea --------------------------------------------------------------------

int TextArea::Length() const {
  // Counts the breaks between lines as characters, so it matches the text Value() returns: "ab"
  // and "c" give 2 + 1 + 1 = 4. The single empty line of a new area gives 0.
  int n = 0;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n + static_cast<int>(lines_.size()) - 1;
}

void TextArea::SetValueUnlimited(const std::string& v) {
  lines_.clear();
  std::u32string text = Printable(ToU32(v), true);
  std::u32string cur;
  for (char32_t c : text) {
    if (c == '\n') {
      lines_.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last line is added even when empty, so lines_ has at least one entry, which row_, Clamp
  // and Update rely on. "a\n" becomes two lines, the second one empty.
  lines_.push_back(cur);
  row_ = static_cast<int>(lines_.size()) - 1;
  col_ = static_cast<int>(lines_.back().size());
  // Scrolls so that the last line is at the bottom: with 10 lines and height 6, row_ is 9 and top_
  // is 4.
  top_ = std::max(0, row_ - height + 1);
}

void TextArea::SetValue(const std::string& v) {
  std::u32string text = ToU32(v);
  if (charLimit > 0 && static_cast<int>(text.size()) > charLimit)
    text.resize(static_cast<size_t>(charLimit));
  SetValueUnlimited(FromU32(text));
}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += FromU32(lines_[i]);
  }
  return out;
}

// Brings the cursor back into the text and the window back to the cursor. The row goes first,
// because the column is limited by the length of that row's line. With height 6, top_ 0 and row_
// 7, the last step sets top_ to 2.
void TextArea::Clamp() {
  row_ = std::clamp(row_, 0, static_cast<int>(lines_.size()) - 1);
  col_ = std::clamp(col_, 0, static_cast<int>(lines_[static_cast<size_t>(row_)].size()));
  if (row_ < top_) top_ = row_;
  if (row_ >= top_ + height) top_ = row_ - height + 1;
}

void TextArea::Insert(const std::u32string& s) {
  std::u32string add = Printable(s, true);
  if (charLimit > 0) {
    int room = charLimit - Length();
    if (room <= 0) return;
    if (static_cast<int>(add.size()) > room) add.resize(static_cast<size_t>(room));
  }
  for (char32_t c : add) {
    // Looked up again for each character: inserting a line below may move the vector's storage,
    // and row_ changes with it.
    auto& line = lines_[static_cast<size_t>(row_)];
    if (c == '\n') {
      // The text right of the cursor is copied out before the line is cut, and becomes the new
      // line below. Breaking "abcd" at column 2 leaves "ab" and "cd", with the cursor at the start
      // of "cd".
      std::u32string rest = line.substr(static_cast<size_t>(col_));
      line.resize(static_cast<size_t>(col_));
      lines_.insert(lines_.begin() + row_ + 1, rest);
      ++row_;
      col_ = 0;
    } else {
      line.insert(static_cast<size_t>(col_), 1, c);
      ++col_;
    }
  }
  Clamp();
}

Cmd TextArea::Update(const Msg& msg) {
  const Key* k = KeyOf(msg);
  if (!focused_ || k == nullptr) return nullptr;
  const std::string name = k->String();
  // Valid only until lines_ gains or loses an entry. Insert can do that, so a case that calls it
  // must not use line afterwards.
  auto& line = lines_[static_cast<size_t>(row_)];
  switch (k->type) {
    case KeyType::kRunes:
      if (!k->alt) Insert(ToU32(k->runes));
      break;
    case KeyType::kSpace:
      Insert(U" ");
      break;
    case KeyType::kEnter:
      if (insertNewline) Insert(U"\n");
      break;
    case KeyType::kBackspace:
      if (col_ > 0) {
        line.erase(static_cast<size_t>(--col_), 1);
      } else if (row_ > 0) {
        // At the start of a line, backspace joins it to the one above. The column is taken before
        // the text is appended, so the cursor lands at the seam, and the append comes before the
        // erase, which destroys the text line refers to.
        col_ = static_cast<int>(lines_[static_cast<size_t>(row_ - 1)].size());
        lines_[static_cast<size_t>(row_ - 1)] += line;
        lines_.erase(lines_.begin() + row_);
        --row_;
      }
      break;
    case KeyType::kDelete:
      if (col_ < static_cast<int>(line.size())) {
        line.erase(static_cast<size_t>(col_), 1);
      } else if (row_ + 1 < static_cast<int>(lines_.size())) {
        // At the end of a line, delete pulls up the next one; the cursor already stands at the
        // seam.
        line += lines_[static_cast<size_t>(row_ + 1)];
        lines_.erase(lines_.begin() + row_ + 1);
      }
      break;
    case KeyType::kLeft:
      if (col_ > 0) {
        --col_;
      } else if (row_ > 0) {
        --row_;
        col_ = static_cast<int>(lines_[static_cast<size_t>(row_)].size());
      }
      break;
    case KeyType::kRight:
      if (col_ < static_cast<int>(line.size())) {
        ++col_;
      } else if (row_ + 1 < static_cast<int>(lines_.size())) {
        ++row_;
        col_ = 0;
      }
      break;
    case KeyType::kUp:
      // Up and down may step outside the text; the Clamp after the switch brings the row back. It
      // also shortens the column to fit the new line, and the old column is not remembered after
      // passing a short line.
      --row_;
      break;
    case KeyType::kDown:
      ++row_;
      break;
    case KeyType::kHome:
      col_ = 0;
      break;
    case KeyType::kEnd:
      col_ = static_cast<int>(line.size());
      break;
    case KeyType::kCtrl:
      if (name == "ctrl+a") col_ = 0;
      if (name == "ctrl+e") col_ = static_cast<int>(line.size());
      break;
    default:
      break;
  }
  Clamp();
  return nullptr;
}

std::string TextArea::View(ColorMode mode) const {
  std::vector<std::string> out;
  const bool empty = lines_.size() == 1 && lines_[0].empty();
  // Room for the highest line number plus one cell, at least 3: 99 lines give 3, 100 lines give 4.
  // The format adds a space after it.
  int numWidth = std::max(3, static_cast<int>(std::to_string(lines_.size()).size()) + 1);
  for (int i = 0; i < height; ++i) {
    // Rows past the last line still produce an entry, blank or with "~" as its number, which keeps
    // the result at height lines.
    int r = top_ + i;
    std::string text;
    if (showLineNumbers) {
      text += lineNumberStyle.Render(r < static_cast<int>(lines_.size())
                                         ? fmt::format("{:>{}} ", r + 1, numWidth)
                                         : fmt::format("{:>{}} ", "~", numWidth),
                                     mode);
    }
    if (empty && r == 0 && !placeholder.empty()) {
      const std::string first = FirstGrapheme(placeholder);
      text += focused_ ? CursorCell(first) +
                             placeholderStyle.Render(placeholder.substr(first.size()), mode)
                       : placeholderStyle.Render(placeholder, mode);
    } else if (r < static_cast<int>(lines_.size())) {
      const auto& l = lines_[static_cast<size_t>(r)];
      // Long lines are shown from where the cursor needs them, in whole
      // graphemes; the cursor shows the one it is in.
      const Graphemes gs(l);
      const int at = gs.Of(col_);
      // No sideways offset is stored here, unlike in TextInput: each draw starts from the left and
      // skips only what the cursor needs. Lines without the cursor show their beginning.
      int from = 0;
      if (r == row_) {
        while (gs.Cells(from, at) + 1 > width && from < at) ++from;
      }
      int to = from;
      while (to < gs.Count() && gs.Cells(from, to + 1) <= width) ++to;
      auto piece = [&](int a, int b) { return gs.Text(l, a, b); };
      if (focused_ && r == row_) {
        text += baseStyle.Render(piece(from, at), mode);
        const bool over = at < gs.Count();
        text += CursorCell(over ? piece(at, at + 1) : "");
        const int rest = at + (over ? 1 : 0);
        if (rest < to) text += baseStyle.Render(piece(rest, to), mode);
      } else {
        text += baseStyle.Render(piece(from, to), mode);
      }
    }
    out.push_back(std::move(text));
  }
  return base::Join(out, "\n");
}

// ---- Viewport --------------------------------------------------------------------

void Viewport::SetContent(const std::string& content) {
  lines_ = SplitLines(content);
  // One empty last line is dropped, so it does not lengthen the scroll range.
  if (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
  // Keeps the reader's place when the content is replaced, pulled back if the new content is
  // shorter.
  SetYOffset(y_);
}

// The offset that puts the last line at the bottom: 25 lines at height 10 give 15. Content that
// fits gives 0, so it cannot scroll.
int Viewport::MaxOffset() const { return std::max(0, static_cast<int>(lines_.size()) - height); }

void Viewport::SetYOffset(int y) { y_ = std::clamp(y, 0, MaxOffset()); }

double Viewport::ScrollPercent() const {
  // Past this test MaxOffset() is at least 1, so the division below cannot be by zero. With 25
  // lines, height 10 and y_ 6 the result is 6 / 15 = 0.4.
  if (height >= static_cast<int>(lines_.size())) return 1.0;
  double max = MaxOffset();
  return std::clamp(y_ / max, 0.0, 1.0);
}

Cmd Viewport::Update(const Msg& msg) {
  const Key* k = KeyOf(msg);
  if (k == nullptr) return nullptr;
  std::string name = k->String();
  if (name == "pgup") PageUp();
  if (name == "pgdown") PageDown();
  return nullptr;
}

std::string Viewport::View() const {
  std::vector<std::string> shown;
  for (int i = y_; i < std::min(static_cast<int>(lines_.size()), y_ + height); ++i) {
    shown.push_back(TruncateToWidth(lines_[static_cast<size_t>(i)], width));
  }
  return base::Join(shown, "\n");
}

// ---- List --------------------------------------------------------------------------

List::List() = default;

void List::SetItems(std::vector<ListItem> items) {
  items_ = std::move(items);
  // cursor_ counts among the matching items, not all of them. The inner max keeps the upper bound
  // at 0 when nothing matches, since std::clamp needs bounds in order.
  cursor_ = std::clamp(cursor_, 0, std::max(0, static_cast<int>(Visible().size()) - 1));
}

// Returns indices into items_, found by a substring search that ignores case. The list is built
// anew on each call, so it cannot go stale when the filter or the items change.
std::vector<int> List::Visible() const {
  std::vector<int> out;
  std::string needle = base::ToLower(filter_);
  for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
    const auto& it = items_[static_cast<size_t>(i)];
    if (needle.empty() || base::ToLower(it.filterValue).find(needle) != std::string::npos) {
      out.push_back(i);
    }
  }
  return out;
}

int List::SelectedIndex() const {
  auto v = Visible();
  if (v.empty()) return -1;
  return v[static_cast<size_t>(std::clamp(cursor_, 0, static_cast<int>(v.size()) - 1))];
}

int List::PerPage() const {
  // Title, blank line, pagination and help take four lines; an item takes
  // its lines and one between items.
  int itemLines = showDescription ? 3 : 2;
  // The + 1 is there because no blank line follows the last item. Height 15 gives 12 / 3 = 4 items
  // with descriptions and 12 / 2 = 6 without; a tiny height still gives 1, which keeps the
  // divisions by PerPage() valid.
  return std::max(1, (height - 4 + 1) / itemLines);
}

// The page follows from the cursor and is not stored: at 4 per page, cursor 5 is on page 1,
// counted from 0.
int List::Page() const { return cursor_ / PerPage(); }

int List::PageCount() const {
  int n = static_cast<int>(Visible().size());
  // Rounds up: 9 items at 4 per page give (9 + 3) / 4 = 3. An empty list still counts as one page.
  return std::max(1, (n + PerPage() - 1) / PerPage());
}

Cmd List::Update(const Msg& msg) {
  const Key* k = KeyOf(msg);
  if (k == nullptr) return nullptr;
  std::string name = k->String();
  // Counted before the key takes effect. The keys that use n move the cursor and leave the filter
  // alone, so the count holds for them.
  int n = static_cast<int>(Visible().size());
  if (name == "ctrl+c") return Quit();
  // While a filter is typed, letters such as q, j and "?" are text, and esc cancels the filter.
  // This block therefore returns before the quit binding and the movement keys are looked at.
  if (filtering_) {
    if (k->type == KeyType::kRunes || k->type == KeyType::kSpace) {
      filter_ += k->type == KeyType::kSpace ? " " : k->runes;
      // The set of matches changes with each edit, so the cursor goes back to the first one.
      cursor_ = 0;
    } else if (k->type == KeyType::kBackspace) {
      // Decoded first so that backspace removes a whole character and not the last byte of one.
      std::u32string f = ToU32(filter_);
      if (!f.empty()) f.pop_back();
      filter_ = FromU32(f);
      cursor_ = 0;
    } else if (name == "enter" || name == "tab") {
      filtering_ = false;
    } else if (name == "esc") {
      filtering_ = false;
      filter_.clear();
      cursor_ = 0;
    } else if (name == "up") {
      cursor_ = std::max(0, cursor_ - 1);
    } else if (name == "down") {
      cursor_ = std::min(std::max(0, n - 1), cursor_ + 1);
    }
    return nullptr;
  }
  if (quitBinding.Matches(*k)) return Quit();
  if (name == "up" || name == "k") cursor_ = std::max(0, cursor_ - 1);
  if (name == "down" || name == "j") cursor_ = std::min(std::max(0, n - 1), cursor_ + 1);
  // Moves by a page of items, so the cursor keeps its row unless it is stopped at an end: at 4 per
  // page, 6 becomes 2, and 2 becomes 0.
  if (name == "left" || name == "h" || name == "pgup") cursor_ = std::max(0, cursor_ - PerPage());
  if (name == "right" || name == "l" || name == "pgdown") {
    cursor_ = std::min(std::max(0, n - 1), cursor_ + PerPage());
  }
  if (name == "home" || name == "g") cursor_ = 0;
  if (name == "end" || name == "G") cursor_ = std::max(0, n - 1);
  if (name == "/") {
    filtering_ = true;
    filter_.clear();
    cursor_ = 0;
  }
  if (name == "?") fullHelp_ = !fullHelp_;
  return nullptr;
}

std::string List::View(ColorMode mode) const {
  std::vector<std::string> lines;
  if (filtering_) {
    lines.push_back("Filter: " + filter_ + CursorCell(""));
  } else if (!filter_.empty()) {
    lines.push_back(titleStyle.Render(title, mode) +
                    dimStyle.Render(" \u201c" + filter_ + "\u201d", mode));
  } else {
    lines.push_back(titleStyle.Render(title, mode));
  }
  lines.push_back("");
  auto v = Visible();
  int per = PerPage();
  int page = Page();
  if (v.empty()) {
    lines.push_back(dimStyle.Render(items_.empty() ? "No items." : "Nothing matched.", mode));
  }
  // i runs over the current page in positions among the matches, like cursor_, and v turns it into
  // an index into items_. Page 1 at 4 per page with 9 matches covers 4 to 7.
  for (int i = page * per; i < std::min(static_cast<int>(v.size()), (page + 1) * per); ++i) {
    const auto& it = items_[static_cast<size_t>(v[static_cast<size_t>(i)])];
    bool sel = i == cursor_;
    std::string bar = sel ? selectedStyle.Render("\u2502 ", mode) : "  ";
    Style ts = sel ? selectedStyle : normalStyle;
    Style ds = sel ? selectedStyle : dimStyle;
    if (i > page * per) lines.push_back("");
    // Controls are escaped before Render, so that the escaping acts on the item's own text and not
    // on the codes the style adds.
    lines.push_back(TruncateToWidth(bar + ts.Render(base::EscapeControls(it.title), mode), width));
    if (showDescription) {
      lines.push_back(
          TruncateToWidth(bar + ds.Render(base::EscapeControls(it.description), mode), width));
    }
  }
  lines.push_back("");
  if (PageCount() > 1) {
    std::string dots;
    for (int p = 0; p < PageCount(); ++p)
      dots += p == page ? "\u2022" : dimStyle.Render("\u25e6", mode);
    lines.push_back("  " + dots);
  }
  std::string help;
  // Tested first, because "?" is plain text while a filter is typed and the other help lines would
  // name keys that do not act then.
  if (filtering_) {
    help = "enter apply filter \u2022 esc cancel";
  } else if (fullHelp_) {
    help =
        "\u2191/k up \u2022 \u2193/j down \u2022 \u2190/h/pgup prev page \u2022 \u2192/l/pgdn next "
        "page \u2022 "
        "g/home start \u2022 G/end end \u2022 / filter \u2022 " +
        quitBinding.helpKey + " " + quitBinding.helpText + " \u2022 ? close help";
  } else {
    help = "\u2191/k up \u2022 \u2193/j down \u2022 / filter \u2022 " + quitBinding.helpKey + " " +
           quitBinding.helpText + " \u2022 ? more";
  }
  lines.push_back(helpStyle.Render(help, mode));
  return base::Join(lines, "\n");
}

}  // namespace velmora::tui
