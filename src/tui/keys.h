// Key presses and their decoding from the bytes a terminal sends in raw mode:
// printable text (UTF-8), control keys, arrows, Home/End/PgUp/PgDown/Delete,
// Tab and Shift-Tab, Alt-modified keys and bracketed paste.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::tui {

enum class KeyType {
  kRunes,  // printable text in `runes` (several characters for a paste)
  kSpace,
  kEnter,
  kTab,
  kShiftTab,
  kBackspace,
  kDelete,
  kInsert,
  kEsc,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPgUp,
  kPgDown,
  kCtrl,           // Ctrl with a letter or one of @[\]^_ in `runes` ("c" for Ctrl-C)
  kTerminalReply,  // an operating-system command the terminal sent (its body in `runes`)
  kUnknown,
};

struct Key {
  KeyType type = KeyType::kUnknown;
  std::string runes;   // the text for kRunes, the letter for kCtrl
  bool alt = false;    // Alt (or Esc) held before the key
  bool paste = false;  // the text arrived inside a bracketed paste

  // The key's name: its text for printable keys ("q", "Q", "é"), else the
  // keystroke name: "space", "enter", "tab", "shift+tab", "backspace",
  // "delete", "insert", "esc", "up", "down", "left", "right", "home", "end",
  // "pgup", "pgdown", "ctrl+c", ...; "alt+" in front when Alt was held.
  std::string String() const;
};

inline bool operator==(const Key& a, const Key& b) {
  return a.type == b.type && a.runes == b.runes && a.alt == b.alt && a.paste == b.paste;
}

// An incremental decoder: feed it bytes as they arrive and collect keys. An
// escape sequence cut across reads waits for its rest; Flush (called when no
// more bytes came for a short while) turns a lone ESC into the Esc key.
class KeyDecoder {
 public:
  // Decodes as much of the buffered input as forms whole keys.
  std::vector<Key> Feed(std::string_view bytes);
  // Decodes what is left as if no more bytes will follow.
  std::vector<Key> Flush();
  // True when bytes are buffered (an unfinished sequence or paste).
  bool Pending() const { return !buf_.empty(); }

 private:
  // Decodes one key at buf_[pos]; returns the bytes used, 0 when more are
  // needed (unless final).
  size_t DecodeOne(size_t pos, bool final, std::vector<Key>& out);
  std::string buf_;
  bool inPaste_ = false;
  std::string paste_;
};

}  // namespace velmora::tui
