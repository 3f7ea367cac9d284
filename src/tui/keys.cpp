/*
 * Cuts the byte stream of a terminal into Key values and gives each key a name. Feed appends new
 * bytes to buf_ and calls DecodeOne from position to position until the input is used up or a key
 * is incomplete; the unfinished tail stays in buf_ for the next call. Flush decodes that tail with
 * final set, which settles cases that more bytes could still change, such as a lone ESC. While
 * inPaste_ is set, Feed bypasses DecodeOne and gathers raw text in paste_ until the end marker
 * arrives.
 */
#include "tui/keys.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace velmora::tui {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

struct Seq {
  std::string_view bytes;
  KeyType type;
  bool alt = false;
};

// Escape sequences of the common terminals (xterm, VT220, rxvt, linux console).
constexpr Seq kSequences[] = {
    {"\x1b[A", KeyType::kUp},
    {"\x1b[B", KeyType::kDown},
    {"\x1b[C", KeyType::kRight},
    {"\x1b[D", KeyType::kLeft},
    {"\x1bOA", KeyType::kUp},
    {"\x1bOB", KeyType::kDown},
    {"\x1bOC", KeyType::kRight},
    {"\x1bOD", KeyType::kLeft},
    {"\x1b[1;3A", KeyType::kUp, true},
    {"\x1b[1;3B", KeyType::kDown, true},
    {"\x1b[1;3C", KeyType::kRight, true},
    {"\x1b[1;3D", KeyType::kLeft, true},
    {"\x1b[H", KeyType::kHome},
    {"\x1b[F", KeyType::kEnd},
    {"\x1bOH", KeyType::kHome},
    {"\x1bOF", KeyType::kEnd},
    {"\x1b[1~", KeyType::kHome},
    {"\x1b[4~", KeyType::kEnd},
    {"\x1b[7~", KeyType::kHome},
    {"\x1b[8~", KeyType::kEnd},
    {"\x1b[2~", KeyType::kInsert},
    {"\x1b[3~", KeyType::kDelete},
    {"\x1b[5~", KeyType::kPgUp},
    {"\x1b[6~", KeyType::kPgDown},
    {"\x1b[Z", KeyType::kShiftTab},
};

// Tells DecodeOne whether more bytes could still complete s, which starts with ESC. Complete table
// entries and the paste start are matched before the call, so a match here is a partial one.
// "\x1b[1;5" has no final byte yet and gives true; "\x1b[1;5A" has one and is not in the table, so
// it gives false and DecodeOne swallows it.
bool IsPrefixOfSequence(std::string_view s) {
  if (kPasteStart.starts_with(s)) return true;
  for (const auto& q : kSequences) {
    if (q.bytes.size() > s.size() && q.bytes.starts_with(s)) return true;
  }
  // A CSI sequence still waiting for its final byte.
  if (s.size() >= 2 && s[1] == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] >= 0x40 && s[i] <= 0x7E) return false;
    }
    return true;
  }
  return false;
}

// Ctrl-M, Ctrl-J, Ctrl-I and Ctrl-H send the same bytes as Enter, Tab and Backspace, so the named
// cases take those bytes out of the letter range below.
Key ControlKey(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return {KeyType::kEnter};
    case '\t':
      return {KeyType::kTab};
    case 0x7F:
    case 0x08:
      return {KeyType::kBackspace};
    case 0x1b:
      return {KeyType::kEsc};
    case 0x00:
      return {KeyType::kCtrl, "@"};
    default:
      // Byte 3 gives 'a' + 3 - 1 = 'c'.
      if (c >= 1 && c <= 26)
        return {KeyType::kCtrl, std::string(1, static_cast<char>('a' + c - 1))};
      // 0x1C + 0x40 is 0x5C, the backslash; the range ends at 0x5F, the underscore.
      if (c >= 0x1C && c <= 0x1F)
        return {KeyType::kCtrl, std::string(1, static_cast<char>(c + 0x40))};
      return {KeyType::kUnknown};
  }
}

}  // namespace

std::string Key::String() const {
  std::string name;
  switch (type) {
    case KeyType::kRunes:
      name = runes;
      break;
    case KeyType::kSpace:
      name = "space";
      break;
    case KeyType::kEnter:
      name = "enter";
      break;
    case KeyType::kTab:
      name = "tab";
      break;
    case KeyType::kShiftTab:
      name = "shift+tab";
      break;
    case KeyType::kBackspace:
      name = "backspace";
      break;
    case KeyType::kDelete:
      name = "delete";
      break;
    case KeyType::kInsert:
      name = "insert";
      break;
    case KeyType::kEsc:
      name = "esc";
      break;
    case KeyType::kUp:
      name = "up";
      break;
    case KeyType::kDown:
      name = "down";
      break;
    case KeyType::kLeft:
      name = "left";
      break;
    case KeyType::kRight:
      name = "right";
      break;
    case KeyType::kHome:
      name = "home";
      break;
    case KeyType::kEnd:
      name = "end";
      break;
    case KeyType::kPgUp:
      name = "pgup";
      break;
    case KeyType::kPgDown:
      name = "pgdown";
      break;
    case KeyType::kCtrl:
      name = "ctrl+" + runes;
      break;
    case KeyType::kTerminalReply:
      name = "terminal-reply";
      break;
    case KeyType::kUnknown:
      name = "unknown";
      break;
  }
  // The prefix goes outside the others: Ctrl-C with Alt is "alt+ctrl+c", which a test for "ctrl+c"
  // does not match.
  return alt ? "alt+" + name : name;
}

// pos must lie inside buf_, since s[0] is read at once. A return of 0 leaves buf_, paste_ and out
// unchanged, so Feed can retry from the same position.
size_t KeyDecoder::DecodeOne(size_t pos, bool final, std::vector<Key>& out) {
  std::string_view s = std::string_view(buf_).substr(pos);
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == 0x1b) {
    if (s.size() == 1) {
      // ESC alone may be the start of a sequence, so it becomes the Esc key only when final is
      // set.
      if (!final) return 0;
      out.push_back({KeyType::kEsc});
      return 1;
    }
    if (s.starts_with(kPasteStart)) {
      // No key is pushed; the mode switch makes Feed take the following bytes as paste text.
      inPaste_ = true;
      paste_.clear();
      return kPasteStart.size();
    }
    if (s[1] == ']') {
      // A reply of the terminal (the background colour, say): up to BEL or ST.
      for (size_t i = 2; i < s.size(); ++i) {
        if (s[i] == '\a') {
          out.push_back({KeyType::kTerminalReply, std::string(s.substr(2, i - 2))});
          return i + 1;
        }
        // An ESC as the last byte does not match here, so the reply waits for the backslash that
        // may follow.
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') {
          out.push_back({KeyType::kTerminalReply, std::string(s.substr(2, i - 2))});
          return i + 2;
        }
      }
      if (!final) return 0;
      // An unterminated reply is dropped whole, so that its body is not taken for typed text.
      out.push_back({KeyType::kUnknown});
      return s.size();
    }
    for (const auto& q : kSequences) {
      if (s.starts_with(q.bytes)) {
        out.push_back({q.type, "", q.alt});
        return q.bytes.size();
      }
    }
    if (!final && IsPrefixOfSequence(s)) return 0;
    if (s[1] == '[' || s[1] == 'O') {
      // An unknown sequence: swallow it whole so its bytes are not typed.
      size_t i = 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      out.push_back({KeyType::kUnknown});
      // Without a final byte i stops at s.size(), and min keeps the count inside the buffer.
      return std::min(i + 1, s.size());
    }
    // ESC then a key: that key with Alt.
    std::vector<Key> inner;
    // ESC followed by 0xC3 alone gives 0 here, so ESC stays in the buffer together with the cut
    // character.
    size_t used = DecodeOne(pos + 1, final, inner);
    if (used == 0) return 0;
    for (auto& k : inner) {
      k.alt = true;
      out.push_back(k);
    }
    return used + 1;
  }
  if (c == ' ') {
    out.push_back({KeyType::kSpace, " "});
    return 1;
  }
  if (c < 0x20 || c == 0x7F) {
    out.push_back(ControlKey(c));
    return 1;
  }
  // Printable UTF-8: wait for the rest of a sequence cut across reads.
  size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // 0xC3 announces two bytes, so it waits when alone; a stray continuation byte such as 0xA9 needs
  // just one and does not hold up the input.
  if (s.size() < need && !final) return 0;
  int n = 1;
  char32_t r = base::DecodeRune(s, n);
  std::string text;
  base::AppendRune(text, r);
  // Consecutive printable characters become one key only within a paste;
  // typed keys come one at a time.
  out.push_back({KeyType::kRunes, text});
  return static_cast<size_t>(n);
}

std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Key> out;
  size_t pos = 0;
  while (pos < buf_.size()) {
    if (inPaste_) {
      size_t end = buf_.find(kPasteEnd, pos);
      if (end == std::string::npos) {
        // Keep a possible partial end marker in the buffer.
        size_t keep = 0;
        // At most five bytes can be a partial marker. With "ab\x1b[20" in the buffer, k = 5 fails
        // and k = 4 fits, so "ab" goes to paste_ and four bytes wait for "1~".
        for (size_t k = std::min(kPasteEnd.size() - 1, buf_.size() - pos); k > 0; --k) {
          if (kPasteEnd.starts_with(std::string_view(buf_).substr(buf_.size() - k))) {
            keep = k;
            break;
          }
        }
        paste_.append(buf_, pos, buf_.size() - pos - keep);
        pos = buf_.size() - keep;
        break;
      }
      paste_.append(buf_, pos, end - pos);
      pos = end + kPasteEnd.size();
      inPaste_ = false;
      // The paste becomes one key whatever it holds: line breaks and escape bytes stay text and
      // give no Enter or arrow key. An empty paste also gives a key.
      Key k{KeyType::kRunes, paste_, false, true};
      paste_.clear();
      out.push_back(std::move(k));
      continue;
    }
    size_t used = DecodeOne(pos, false, out);
    if (used == 0) break;
    pos += used;
  }
  buf_.erase(0, pos);
  return out;
}

std::vector<Key> KeyDecoder::Flush() {
  std::vector<Key> out;
  if (inPaste_) return out;  // a paste ends only with its end marker
  size_t pos = 0;
  while (pos < buf_.size()) {
    size_t used = DecodeOne(pos, true, out);
    // A step of 0 would repeat the same position for ever.
    if (used == 0) used = 1;
    pos += used;
  }
  buf_.clear();
  return out;
}

}  // namespace velmora::tui
