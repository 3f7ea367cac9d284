// How many terminal cells text takes, where it may be cut, and padding by it,
// for every table and aligned column the program prints. Widths and grapheme
// boundaries come from the Unicode character database as utf8proc carries it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::base {

// Cells of one character: 0 for control characters, nonspacing marks and
// zero-width characters (the vowels and final consonants of conjoining Hangul
// among them), 2 for East Asian wide and full-width characters and emoji, 1
// for the rest, spacing marks included. Text is measured by grapheme
// (DisplayWidth), not by the sum of these: an emoji with its skin tone or a
// joined emoji sequence is one emoji of 2 cells.
int RuneWidth(char32_t r);

// The smallest piece of text a cut may keep or drop: an extended grapheme
// cluster (a letter with its marks, an emoji with its skin tone or the rest of
// its joined sequence, the two halves of a flag), together with the clusters
// that a cut between them would still split as a reader sees them: the
// consonant after a virama (the two halves of a conjunct) and whatever follows
// a joiner (U+200C, U+200D). A byte of invalid UTF-8 is one on its own.
struct Grapheme {
  size_t size = 0;  // bytes
  int width = 0;    // cells
};

// The grapheme at the start of s, which must not be empty. A cluster takes the
// cells of its widest character; a flag takes 2, as does a character shown as
// an emoji by U+FE0F; a byte of invalid UTF-8 takes 1.
Grapheme NextGrapheme(std::string_view s);

// Cells of a text: the sum of its graphemes' widths.
int DisplayWidth(std::string_view s);

// Bytes of the longest prefix of s made of whole graphemes that holds at most
// max_bytes bytes (WholeGraphemeBytes) or takes at most max_cells cells
// (WholeGraphemeCells).
size_t WholeGraphemeBytes(std::string_view s, size_t max_bytes);
size_t WholeGraphemeCells(std::string_view s, int max_cells);

// The text followed (PadRight) or preceded (PadLeft) by blanks up to width
// cells; a wider text comes back unchanged, never cut.
std::string PadRight(std::string_view s, int width);
std::string PadLeft(std::string_view s, int width);

}  // namespace velmora::base
