// Text helpers shared by every command: Go-style quoting, shortening and
// wrapping for terminal output, float printing, and a few string utilities.
// Lengths are counted in bytes throughout.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// Double-quoted form with escapes, as %q prints a string: printable UTF-8 is
// kept; \a \b \f \n \r \t \v \\ \" are escaped; other control bytes and bytes
// of invalid UTF-8 print as \xNN; other non-printable runes as \uNNNN or
// \UNNNNNNNN.
std::string Quote(std::string_view s);

// A value placed in a script that a POSIX sh runs: kept as it is when it is
// not empty and made only of [A-Za-z0-9._~+/=:@,-]; otherwise single-quoted, a
// quote inside written as '\''. Commands printed for the user to paste use
// ShellHintValue.
std::string ShellQuote(std::string_view s);

// The form a printed command gives its plain values: bare, in double quotes
// or in single quotes.
enum class HintQuote { kBare, kDouble, kSingle };

// A value placed in a ready-made command printed for the user to paste (a
// next-page hint, a retry or undo command, a suggested command):
// - a value made only of [A-Za-z0-9._~+/=:@,-] keeps the form the command is
//   written in (bare, "v" or 'v'); bare, an empty value is written '' and a
//   value a shell would still expand (a leading ~ or =, a ~ after = or :) is
//   quoted as below;
// - any other value is single-quoted for a POSIX shell (a quote inside as
//   '\'', or as '"'"' in the single-quoted form);
// - a value holding a control character, a non-printable character or
//   invalid UTF-8 is written $'...' with backslash escapes (\n, \r, \t, \\,
//   \', other bytes as three-digit octal), so the line is safe on a terminal
//   and, pasted into bash, zsh or ksh, passes the value whole.
// Commands run by a POSIX sh use ShellQuote instead.
std::string ShellHintValue(std::string_view s, HintQuote form = HintQuote::kBare);

// The text that stands in a server's text for a secret the command sent.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// text with every secret the command sent replaced by kRedacted, on the raw
// text before it is escaped, stored or printed. The secret is found as sent
// and in the escaped spellings a server quotes it in: any of its bytes may
// stand as a JSON escape (\", \\, \/, \n, \u0001, a surrogate pair), a
// %q-style one (\x01, \a, \U0001F600) or a three-digit octal one. A secret of
// 8 bytes or more is replaced wherever it stands; a shorter one only where it
// stands as a whole word (no letter, digit or underscore directly before or
// after it), so that a short value does not take ordinary words with it.
// Empty secrets are ignored; longer secrets are replaced first.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);

// The secrets of RedactSecrets prepared once, for the many strings of one
// reply: a text that holds none of them is neither copied nor changed.
class SecretRedactor {
 public:
  explicit SecretRedactor(const std::vector<std::string>& secrets);
  // Whether there is no secret to look for (all were empty).
  bool Empty() const { return order_.empty(); }
  // text with its secrets replaced as RedactSecrets replaces them, or nothing
  // when text holds none.
  std::optional<std::string> Redact(std::string_view text) const;

 private:
  std::vector<std::string> order_;  // longest first
};

// Server-supplied text for text and table output and for error lines: C0
// control characters other than tab, DEL, C1 controls and the invisible
// format characters (IsInvisibleFormat) are shown escaped as Quote shows them
// (\x1b, \r, \n, \u0085, \u202e), as are bytes of invalid UTF-8; a line feed
// is kept when keepNewlines is set (fields printed over several lines). The
// joiners U+200C and U+200D are the exception: Persian and Indic words and
// emoji sequences need them, and they reorder nothing, so they are kept.
// Everything else is left as it is, without surrounding quotes. Text that is
// cut to a length is cut first and escaped after, so that no escape is cut in
// two and the result is valid UTF-8.
std::string EscapeControls(std::string_view s, bool keepNewlines = false);

// Server-supplied text for a table cell or a field of a compact
// (tab-separated) line: EscapeControls with the tab shown as \t too, since a
// tab would add a field to the line or move the columns after it.
std::string EscapeCell(std::string_view s);

// Server-supplied text for a table cell of at most maxLen bytes (the cut of
// truncateString), escaped as EscapeCell does after the cut. Where the escapes
// make the cell, cut or not, wider than maxLen terminal cells, it is cut
// again, at a whole grapheme or escape, to maxLen cells ending in "...", so the
// columns after it stay in place. With noTruncate the text is only escaped,
// never cut. Every table cell of server text with a byte limit goes through
// it.
std::string CutCell(std::string_view s, int maxLen, bool noTruncate = false);

// A text longer than maxLen bytes becomes its longest prefix of whole
// graphemes (base::NextGrapheme) within maxLen-3 bytes followed by "...";
// otherwise it is returned unchanged. A cut never falls inside a character,
// between a letter and its marks, inside an emoji sequence or a flag, between
// a virama and the consonant it joins, or beside a joiner (a byte of invalid
// UTF-8 counts as one grapheme).
std::string truncateString(std::string_view text, int maxLen);

// As truncateString unless noTruncate is set, in which case the text comes
// back unchanged.
std::string truncateMaybe(std::string_view text, int maxLen, bool noTruncate);

// Shortens a long text at a word boundary near maxLen-20 and appends
// "... [+N chars]" with the number of bytes dropped.
std::string truncateStringWithInfo(std::string_view text, int maxLen);

// Fills the words of text greedily into lines of at most width bytes, each
// beginning with indent; words are joined by single blanks. A word longer than
// the width stands alone on its line. Lines are joined by line feeds, without a
// final one. A width of 0 or less, or a text without words, is returned as is.
std::string wrapText(std::string_view text, int width, std::string_view indent);

// Shortest text that reads back as the same double, as %v prints a float64:
// exponent form ("1e+21", "1e-05") when the decimal exponent is below -4 or at
// least 21, else plain ("0.5", "3", "-0"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// A double as JSON encoders print it: shortest round-trip digits, integers
// without ".0", exponent form only when |v| < 1e-6 or |v| >= 1e21 ("1e-7",
// "1e+21"). NaN and infinities have no JSON form and print as "null".
std::string FormatJSONNumber(double v);

// The bidirectional format characters (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069): invisible, they show the text around them in
// another order than it has ("bidi\u202etxt.exe" reads "bidiexe.txt").
bool IsBidiFormat(char32_t r);

// The format characters that show nothing yet change how a line reads: the
// bidirectional ones (IsBidiFormat), the soft hyphen U+00AD, the zero-width
// characters U+200B-U+200D, the line and paragraph separators U+2028 and
// U+2029, the invisible operators U+2060-U+2064 and the byte order mark
// U+FEFF. Quote shows each of them as \uXXXX.
bool IsInvisibleFormat(char32_t r);

// White space as Unicode defines it (ASCII blanks, U+0085, U+00A0, ...).
bool IsSpaceRune(char32_t r);

// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// ASCII case mapping; other bytes are left alone.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII case-insensitive comparison.
bool EqualFold(std::string_view a, std::string_view b);

// Splits at every occurrence of sep; an empty s gives one empty element. An
// empty sep splits into single bytes.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// Splits at runs of white space, dropping empty words.
std::vector<std::string> Fields(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Decodes one UTF-8 sequence at the start of s (which must not be empty).
// Sets width to the bytes consumed; invalid input yields U+FFFD with width 1.
char32_t DecodeRune(std::string_view s, int& width);
// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// Appends the UTF-8 encoding of r (invalid runes as U+FFFD).
void AppendRune(std::string& out, char32_t r);

}  // namespace velmora::base
