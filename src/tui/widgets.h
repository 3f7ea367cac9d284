// Editing and browsing widgets for screens: a single-line text input, a
// multi-line text area, a scrolling viewport and a filterable, paged list
// with its help line. Like the components in components.h they are values a
// model owns: it hands them key messages (Update) and draws them (View).
//
// Text is edited as Unicode characters (UTF-8 in and out); the cursor moves
// by characters and widths are terminal cells. Pasted text arrives as one key
// with `paste` set and is inserted whole (line breaks kept only by a text
// area).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/program.h"
#include "tui/style.h"

namespace velmora::tui {

struct Key;

// A key with one or more names and the text the help line shows for it.
struct KeyBinding {
  std::vector<std::string> keys;
  std::string helpKey;
  std::string helpText;
  bool enabled = true;
  bool Matches(const Key& k) const;
};

class TextInput {
 public:
  std::string prompt = "> ";
  std::string placeholder;
  int width = 0;      // cells for the text; 0: as wide as the text
  int charLimit = 0;  // characters; 0: no limit
  Style promptStyle, textStyle, placeholderStyle = Style().Foreground(240);

  // Replaces the text (cut to the limit) and puts the cursor at its end.
  void SetValue(const std::string& v);
  // The same without the limit (seeding a value longer than the limit).
  void SetValueUnlimited(const std::string& v);
  std::string Value() const;
  int Cursor() const { return pos_; }
  void SetCursor(int pos);
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // Editing keys while focused: text and paste insert at the cursor; left,
  // right, home/ctrl+a, end/ctrl+e move; backspace, delete, ctrl+u (to the
  // start), ctrl+k (to the end) and ctrl+w (word before) delete.
  Cmd Update(const Msg& msg);
  // The input drawn in the colour mode (kNone: the styles add no codes).
  std::string View(ColorMode mode = ColorMode::kNone) const;

 private:
  void Insert(const std::u32string& s);
  std::u32string value_;
  int pos_ = 0;
  int offset_ = 0;  // first character shown when the text is wider than width
  bool focused_ = false;
};

class TextArea {
 public:
  int width = 40;  // cells of text per line (line numbers come on top)
  int height = 6;  // lines shown
  int charLimit = 0;
  bool showLineNumbers = true;
  bool insertNewline = true;  // "enter" breaks the line
  std::string placeholder;
  Style baseStyle, lineNumberStyle = Style().Foreground(238),
                   placeholderStyle = Style().Foreground(240);

  void SetValue(const std::string& v);
  void SetValueUnlimited(const std::string& v);
  std::string Value() const;
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }
  int Line() const { return row_; }

  // Editing keys while focused: text, paste (line breaks kept), enter,
  // backspace, delete, left, right, up, down, home/ctrl+a, end/ctrl+e.
  Cmd Update(const Msg& msg);
  // Exactly `height` lines, drawn in the colour mode.
  std::string View(ColorMode mode = ColorMode::kNone) const;

 private:
  int Length() const;
  void Insert(const std::u32string& s);
  void Clamp();
  std::vector<std::u32string> lines_{std::u32string()};
  int row_ = 0, col_ = 0;
  int top_ = 0;  // first line shown
  bool focused_ = false;
};

class Viewport {
 public:
  int width = 80;
  int height = 10;

  void SetContent(const std::string& content);
  int YOffset() const { return y_; }
  void SetYOffset(int y);
  void LineUp(int n) { SetYOffset(y_ - n); }
  void LineDown(int n) { SetYOffset(y_ + n); }
  void PageUp() { LineUp(height); }
  void PageDown() { LineDown(height); }
  // 0 at the top, 1 at the bottom (1 when everything fits).
  double ScrollPercent() const;
  // Scrolls a page on pgup/pgdown; other keys are left to the widgets inside.
  Cmd Update(const Msg& msg);
  // The visible lines (at most height; fewer when the content is shorter).
  std::string View() const;

 private:
  int MaxOffset() const;
  std::vector<std::string> lines_;
  int y_ = 0;
};

// One entry of a List.
struct ListItem {
  std::string title;
  std::string description;
  std::string filterValue;  // what the filter matches against
};

class List {
 public:
  List();

  std::string title;
  int width = 80;
  int height = 15;
  Style titleStyle = Style().Bold().Foreground(99);
  Style selectedStyle = Style().Foreground(170);
  Style normalStyle;
  Style dimStyle = Style().Foreground(243);
  Style helpStyle = Style().Foreground(241);
  bool showDescription = true;
  // Ends the program (returns Quit) when no filter is being typed; ctrl+c always does.
  KeyBinding quitBinding{{"q", "esc"}, "q", "quit"};

  void SetItems(std::vector<ListItem> items);
  const std::vector<ListItem>& Items() const { return items_; }
  // The items the filter lets through, in order (all without a filter).
  std::vector<int> Visible() const;
  // The position among Items() of the item under the cursor, or -1.
  int SelectedIndex() const;
  bool Filtering() const { return filtering_; }
  const std::string& FilterText() const { return filter_; }
  int Page() const;
  int PageCount() const;

  // Keys: up/k, down/j, left/h/pgup (page back), right/l/pgdown (page on),
  // home/g, end/G, "/" starts a filter (typed text, backspace; enter keeps
  // it, esc drops it), "?" shows every key in the help line.
  Cmd Update(const Msg& msg);
  // The list drawn in the colour mode.
  std::string View(ColorMode mode = ColorMode::kNone) const;

 private:
  int PerPage() const;
  std::vector<ListItem> items_;
  int cursor_ = 0;  // position among Visible()
  bool filtering_ = false;
  std::string filter_;
  bool fullHelp_ = false;
};

std::u32string ToU32(std::string_view s);
std::string FromU32(const std::u32string& s);

}  // namespace velmora::tui
