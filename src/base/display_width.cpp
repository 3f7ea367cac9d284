// Terminal cells and cut points of text. Character widths and extended
// grapheme cluster boundaries come from utf8proc (linked statically: its
// tables are plain data, so they cost nothing before they are used); what is
// added here is how a cluster's characters make its width and where a cut
// between two clusters would still split what a reader sees as one.
#include "base/display_width.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/text.h"

namespace velmora::base {
namespace {

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiPresentation = 0xFE0F;  // variation selector 16
// The canonical combining class of the viramas, the signs that join a
// consonant to the next one (Devanagari, Bengali, Khmer coeng, ...).
constexpr int kViramaClass = 9;

const utf8proc_property_t& propertyOf(char32_t r) {
  return *utf8proc_get_property(static_cast<utf8proc_int32_t>(r));
}

bool isLetter(const utf8proc_property_t& p) {
  return p.category >= UTF8PROC_CATEGORY_LU && p.category <= UTF8PROC_CATEGORY_LO;
}

bool isControl(const utf8proc_property_t& p) {
  return p.boundclass == UTF8PROC_BOUNDCLASS_CONTROL || p.boundclass == UTF8PROC_BOUNDCLASS_CR ||
         p.boundclass == UTF8PROC_BOUNDCLASS_LF;
}

bool isMark(const utf8proc_property_t& p) {
  return p.boundclass == UTF8PROC_BOUNDCLASS_EXTEND || p.boundclass == UTF8PROC_BOUNDCLASS_ZWJ;
}

// The characters that U+FE0F turns into an emoji: pictographs and the bases
// of the keycaps (#, *, digits).
bool takesEmojiPresentation(char32_t r, const utf8proc_property_t& p) {
  return p.boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || r == '#' || r == '*' ||
         (r >= '0' && r <= '9');
}

// A mark that takes a cell of its own after the letter it belongs to (the
// vowel signs of Devanagari and the other Indic scripts, Thai sara am).
// utf8proc gives every mark 0 cells, but terminals advance the cursor for
// these, as wcwidth does.
bool isSpacingMark(const utf8proc_property_t& p) {
  return p.category == UTF8PROC_CATEGORY_MC || p.boundclass == UTF8PROC_BOUNDCLASS_SPACINGMARK;
}

// Cells of one extended grapheme cluster, given its characters in order: the
// widest of them and a cell for each spacing mark; 2 for a flag (two regional
// indicators of 1 cell each) and for a character that U+FE0F right after it
// shows as an emoji, as terminals draw them.
class ClusterWidth {
 public:
  void Add(char32_t r, const utf8proc_property_t& p) {
    if (count_ == 0) {
      emoji_base_ = takesEmojiPresentation(r, p);
    } else if (count_ == 1 && r == kEmojiPresentation && emoji_base_) {
      widest_ = 2;
    }
    if (p.boundclass == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR && ++regional_ == 2) widest_ = 2;
    if (isSpacingMark(p)) {
      ++spacing_;
    } else {
      widest_ = std::max(widest_, static_cast<int>(p.charwidth));
    }
    ++count_;
  }
  int Cells() const { return widest_ + spacing_; }

 private:
  int count_ = 0;
  int widest_ = 0;
  int spacing_ = 0;
  int regional_ = 0;
  bool emoji_base_ = false;
};

bool invalidAt(char32_t r, int size) { return size == 1 && r == 0xFFFD; }

}  // namespace

int RuneWidth(char32_t r) {
  if (r > 0x10FFFF) return 1;
  const utf8proc_property_t& p = propertyOf(r);
  // Summed character by character, as some callers do, these count as their
  // grapheme does: a spacing mark adds its cell, and the vowel and final
  // consonant of a conjoining Hangul syllable add none to its two.
  if (isSpacingMark(p)) return 1;
  if (p.boundclass == UTF8PROC_BOUNDCLASS_V || p.boundclass == UTF8PROC_BOUNDCLASS_T) return 0;
  return static_cast<int>(p.charwidth);
}

Grapheme NextGrapheme(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Two ASCII characters always have a boundary between them, but for CR LF.
  if (b0 < 0x80 && (s.size() == 1 ||
                    (static_cast<unsigned char>(s[1]) < 0x80 && !(b0 == '\r' && s[1] == '\n')))) {
    return {1, b0 >= 0x20 && b0 != 0x7F ? 1 : 0};
  }
  int size = 1;
  char32_t prev = DecodeRune(s, size);
  if (invalidAt(prev, size)) return {1, 1};
  Grapheme g;
  ClusterWidth cluster;
  const utf8proc_property_t* p = &propertyOf(prev);
  cluster.Add(prev, *p);
  bool after_virama = p->combining_class == kViramaClass;
  utf8proc_int32_t state = 0;
  size_t at = static_cast<size_t>(size);
  while (at < s.size()) {
    const char32_t r = DecodeRune(s.substr(at), size);
    if (invalidAt(r, size)) break;
    p = &propertyOf(r);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(r), &state)) {
      // A boundary that still splits a word: the next consonant of a
      // conjunct, or what a joiner joins.
      const bool after_joiner = prev == kZeroWidthJoiner || prev == kZeroWidthNonJoiner;
      if (!(after_joiner && !isControl(*p)) && !(after_virama && isLetter(*p))) break;
      g.width += cluster.Cells();
      cluster = ClusterWidth();
    }
    cluster.Add(r, *p);
    after_virama = p->combining_class == kViramaClass || (after_virama && isMark(*p));
    prev = r;
    at += static_cast<size_t>(size);
  }
  g.size = at;
  g.width += cluster.Cells();
  return g;
}

int DisplayWidth(std::string_view s) {
  int w = 0;
  size_t at = 0;
  while (at < s.size()) {
    const Grapheme g = NextGrapheme(s.substr(at));
    w += g.width;
    at += g.size;
  }
  return w;
}

size_t WholeGraphemeBytes(std::string_view s, size_t max_bytes) {
  size_t at = 0;
  while (at < s.size()) {
    const Grapheme g = NextGrapheme(s.substr(at));
    if (at + g.size > max_bytes) break;
    at += g.size;
  }
  return at;
}

size_t WholeGraphemeCells(std::string_view s, int max_cells) {
  size_t at = 0;
  int cells = 0;
  while (at < s.size()) {
    const Grapheme g = NextGrapheme(s.substr(at));
    if (cells + g.width > max_cells) break;
    cells += g.width;
    at += g.size;
  }
  return at;
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  const int w = DisplayWidth(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::string PadLeft(std::string_view s, int width) {
  const int w = DisplayWidth(s);
  std::string out = w < width ? std::string(static_cast<size_t>(width - w), ' ') : std::string();
  out.append(s);
  return out;
}

}  // namespace velmora::base
