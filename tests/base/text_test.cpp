#include "base/text.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/display_width.h"
#include "support/run.h"

namespace velmora::base {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Invalid UTF-8: lone, truncated, overlong and surrogate sequences, byte by byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe4\xb8x", R"("\xe4\xb8x")"},
      // Valid but not printable runes.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TruncateTest, StringAndMaybe) {
  EXPECT_EQ(truncateString("hello", 10), "hello");
  EXPECT_EQ(truncateString("0123456789", 10), "0123456789");
  EXPECT_EQ(truncateString("0123456789a", 10), "0123456...");
  EXPECT_EQ(truncateString("0123456789a", 10).size(), 10u);
  // Bytes are counted, and the cut ends at the last whole character.
  EXPECT_EQ(truncateString("h\xc3\xa9llo", 5), "h...");
  EXPECT_EQ(truncateString("h\xc3\xa9llo!", 6), "h\xc3\xa9...");
  EXPECT_EQ(truncateString("\xf0\x9f\x9a\x80\xf0\x9f\x9a\x80!", 8), "\xf0\x9f\x9a\x80...");
  // Invalid bytes count as characters of their own.
  EXPECT_EQ(truncateString("ab\xff\xfe\xfd"
                           "cdef",
                           7),
            "ab\xff\xfe...");
  EXPECT_EQ(truncateMaybe("0123456789a", 10, true), "0123456789a");
  EXPECT_EQ(truncateMaybe("0123456789a", 10, false), "0123456...");
}

TEST(TruncateTest, WithInfoCutsAtWhiteSpaceNearTheLimit) {
  auto text = [](size_t n, std::initializer_list<std::pair<size_t, char>> at) {
    std::string s(n, 'x');
    for (auto [i, c] : at) s[i] = c;
    return s;
  };
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"short", text(200, {{10, ' '}}), text(200, {{10, ' '}})},
      {"blank at 175", text(250, {{175, ' '}}), std::string(175, 'x') + "... [+75 chars]"},
      {"no white space", text(250, {}), std::string(180, 'x') + "... [+70 chars]"},
      {"nearest below the start wins", text(250, {{170, '\t'}, {178, '\n'}}),
       text(178, {{170, '\t'}}) + "... [+72 chars]"},
      {"lowest position searched", text(250, {{160, ' '}}),
       std::string(160, 'x') + "... [+90 chars]"},
      {"below the window", text(250, {{159, ' '}}), text(180, {{159, ' '}}) + "... [+70 chars]"},
      {"above the start", text(250, {{181, ' '}}), std::string(180, 'x') + "... [+70 chars]"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncateStringWithInfo(c.in, 200), c.want) << c.name;
}

TEST(WrapTextTest, FillsLinesGreedily) {
  struct Case {
    std::string in;
    int width;
    std::string indent;
    std::string want;
  };
  const Case cases[] = {
      {"abc def ghi", 10, "", "abc def\nghi"},
      {"abc def ghi", 0, "", "abc def ghi"},
      {"abc def ghi", -1, "  ", "abc def ghi"},
      {"  \t\n ", 10, "> ", "  \t\n "},
      {"", 10, "> ", ""},
      {"one two three", 12, "> ", "> one two\n> three"},
      {"a verylongword b", 5, "", "a\nverylongword\nb"},
      {"abcdefgh", 4, "  ", "  abcdefgh"},
      {"  a\t\n b  ", 80, "", "a b"},
      // The indent counts in bytes: "│  " is five.
      {"ab cd", 8, "\xe2\x94\x82  ", "\xe2\x94\x82  ab\n\xe2\x94\x82  cd"},
      {"ab cd", 10, "\xe2\x94\x82  ", "\xe2\x94\x82  ab cd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapText(c.in, c.width, c.indent), c.want) << Quote(c.in) << " " << c.width;
  }
}

TEST(FormatFloatTest, ShortestAsPercentV) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {9223372036854775807.0, "9.223372036854776e+18"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

TEST(FormatFloatTest, JSONNumbers) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatJSONNumber(c.in), c.want) << c.want;
}

TEST(StringHelpersTest, TrimSplitFieldsJoin) {
  EXPECT_EQ(TrimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // U+00A0 and U+3000 are white space
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");             // an invalid byte is not white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("JsOn-1"), "json-1");
  EXPECT_TRUE(EqualFold("URN:uuid:", "urn:UUID:"));
  EXPECT_FALSE(EqualFold("urn", "urn:"));
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Fields("  a \t b\xc2\xa0"
                   "c  "),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ", "), "");
}

TEST(ShellQuoteTest, PlainValuesStayAndOthersAreSingleQuoted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc-DEF_0.9~+/=:@,", "abc-DEF_0.9~+/=:@,"},
      {"", "''"},
      {"a b", "'a b'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"`id`", "'`id`'"},
      {"it's", "'it'\\''s'"},
      {"\"x\"", "'\"x\"'"},
      {"a;b|c&d", "'a;b|c&d'"},
      {"tok\n", "'tok\n'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST(ShellHintValueTest, SafeValuesKeepTheCommandsFormOthersAreQuoted) {
  using enum HintQuote;
  struct Case {
    std::string in;
    HintQuote form;
    std::string want;
  } cases[] = {
      // Safe characters: the command's own form, quotes included.
      {"n1", kDouble, "\"n1\""},
      {"a=1", kDouble, "\"a=1\""},
      {"abc-DEF_0.9~+/=:@,", kSingle, "'abc-DEF_0.9~+/=:@,'"},
      {"tok.1", kBare, "tok.1"},
      {"", kDouble, "\"\""},
      {"", kBare, "''"},
      // Bare words a shell would still expand.
      {"~root", kBare, "'~root'"},
      {"x=~", kBare, "'x=~'"},
      {"=ls", kBare, "'=ls'"},
      {"~root", kDouble, "\"~root\""},
      // Shell syntax: single quotes, whatever the command's form.
      {"x$(touch${IFS}/tmp/PWNED)y", kDouble, "'x$(touch${IFS}/tmp/PWNED)y'"},
      {"a b", kBare, "'a b'"},
      {"`id`;x", kBare, "'`id`;x'"},
      {"it's", kDouble, "'it'\\''s'"},
      {"it's", kSingle, "'it'\"'\"'s'"},
      {"\"x\"", kDouble, "'\"x\"'"},
      {"caf\xc3\xa9", kDouble, "'caf\xc3\xa9'"},
      // Controls, non-printable characters and invalid UTF-8: $'...'.
      {"a\x1b]0;pwned\x07z", kDouble, "$'a\\033]0;pwned\\007z'"},
      {"l1\nError: forged\r", kBare, "$'l1\\nError: forged\\r'"},
      {"t\tb\\c'd", kSingle, "$'t\\tb\\\\c\\'d'"},
      {"\x1b"
       "1f",
       kBare, "$'\\0331f'"},
      {"x\xff", kBare, "$'x\\377'"},
      {"bidi\xe2\x80\xae", kBare, "$'bidi\\342\\200\\256'"},
      {"c1\xc2\x85", kBare, "$'c1\\302\\205'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellHintValue(c.in, c.form), c.want) << Quote(c.in);
  }
}

// A hint pasted into bash passes every value whole and runs nothing.
TEST(ShellHintValueTest, PastedIntoBashPassesTheValueWhole) {
  char dir[] = "/tmp/hintXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/PWNED";
  const std::string values[] = {
      "x$(touch${IFS}" + marker + ")y",
      "`touch " + marker + "`",
      "a'b\"c\\d $HOME *",
      "\x1b]0;title\x07\x1b[2J\rforged\nError: x",
      "\x1b"
      "1f\t~\x7f\xff\xc2\x85"
      "end",
      "~root",
      "",
  };
  for (const auto& v : values) {
    for (HintQuote form : {HintQuote::kBare, HintQuote::kDouble, HintQuote::kSingle}) {
      const std::string script = "printf '%s' " + ShellHintValue(v, form);
      const auto r = testing::RunProcess({"/bin/bash", "-c", script});
      EXPECT_EQ(r.status, 0) << script;
      EXPECT_EQ(r.out, v) << script;
      EXPECT_EQ(r.err, "") << script;
    }
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a pasted hint ran a command";
  rmdir(dir);
}

TEST(RedactSecretsTest, SecretsGoBeforeAnyEscaping) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"bad key sk-SECRET123", {"sk-SECRET123"}, "bad key [REDACTED]"},
      {"k=sk-SECRET123sk-SECRET123!", {"sk-SECRET123"}, "k=[REDACTED][REDACTED]!"},
      {"bad key sk-'q\x01x-long", {"sk-'q\x01x-long"}, "bad key [REDACTED]"},
      // Shorter than 8 bytes: only as a whole word.
      {"abc1 in abc12 and xabc1, abc1.", {"abc1"}, "[REDACTED] in abc12 and xabc1, [REDACTED]."},
      // The longer of two overlapping secrets first; empty ones are ignored.
      {"token tok-0123456789 and tok-0123",
       {"", "tok-0123", "tok-0123456789"},
       "token [REDACTED] and [REDACTED]"},
      {"nothing here", {}, "nothing here"},
      {"s\\k-\\x73 and sk-SECRET12", {"sk-SECRET123"}, "s\\k-\\x73 and sk-SECRET12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.want) << Quote(c.text);
    // Prepared once for the many strings of a reply: a text without a
    // secret gives nothing to put in its place.
    const auto redacted = SecretRedactor(c.secrets).Redact(c.text);
    EXPECT_EQ(redacted.has_value(), c.want != c.text) << Quote(c.text);
    if (redacted) {
      EXPECT_EQ(*redacted, c.want) << Quote(c.text);
    }
  }
}

// A server may quote the secret in an escaped form rather than as sent; every
// spelling that reads back as the secret is replaced, escaped bytes and raw
// ones mixed.
TEST(RedactSecretsTest, EscapedSpellingsOfTheSecret) {
  const std::string key = "sk-\"q'\x01\\tail\xc2\x85\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // JSON: \" \\ \u0001 (either case), surrogate pair, \u escapes for every rune.
      {R"(k="sk-\"q'\u0001\\tail\u0085\ud83d\ude00")", R"(k="[REDACTED]")"},
      {R"(k=sk-\"q'\u0001\\tail\u0085\uD83D\uDE00.)", "k=[REDACTED]."},
      {R"(k=\u0073k-\u0022q\u0027\u0001\u005ctail)"
       "\xc2\x85\xf0\x9f\x98\x80",
       "k=[REDACTED]"},
      // %q: \" \x01 \\ \u0085 and the emoji raw; \U form too.
      {R"(k="sk-\"q'\x01\\tail\u0085)"
       "\xf0\x9f\x98\x80\"",
       "k=\"[REDACTED]\""},
      {R"(sk-"q'\x01\tail\u0085\U0001f600)", "[REDACTED]"},
      // Escape of controls only, as error lines show them; octal as $'...' does.
      {"sk-\"q'\\x01\\tail\\u0085\xf0\x9f\x98\x80", "[REDACTED]"},
      {"sk-\\042q\\047\\001\\\\tail\\302\\205\\360\\237\\230\\200", "[REDACTED]"},
      // Not the secret: a different byte behind an escape, or the key cut short.
      {R"(sk-\"q'\u0002\\tail)", R"(sk-\"q'\u0002\\tail)"},
      {R"(sk-\"q'\u0001\\tai)", R"(sk-\"q'\u0001\\tai)"},
      {R"(bad \u12 \x \777 \)", R"(bad \u12 \x \777 \)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactSecrets(c.text, {key}), c.want) << Quote(c.text);
  }
  // A short secret stays a whole word in its escaped spelling too.
  EXPECT_EQ(RedactSecrets(R"(a\"b in xa\"b and a\"b.)", {"a\"b"}),
            R"([REDACTED] in xa\"b and [REDACTED].)");
  // A backslash of the secret, sent raw or escaped.
  EXPECT_EQ(RedactSecrets(R"(p=a\b-long-key p=a\\b-long-key)", {"a\\b-long-key"}),
            "p=[REDACTED] p=[REDACTED]");
  // Many of them, in a text of many, take no time.
  const std::string slashes(64, '\\');
  EXPECT_EQ(RedactSecrets(std::string(200, '\\') + "!", {slashes + "?"}),
            std::string(200, '\\') + "!");
  EXPECT_EQ(RedactSecrets(slashes + slashes + "?", {slashes + "?"}), "[REDACTED]");
}

TEST(EscapeControlsTest, ControlsEscapedAndTextKept) {
  EXPECT_EQ(EscapeControls("v1.2 \x1b]0;pwned\x07"), "v1.2 \\x1b]0;pwned\\a");
  EXPECT_EQ(EscapeControls("a\r\nb\tc"), "a\\r\\nb\tc");
  EXPECT_EQ(EscapeControls("a\r\nb", true), "a\\r\nb");
  EXPECT_EQ(EscapeControls("del\x7f c1\xc2\x85 \xc3\xa9 \"q\" \\"),
            "del\\x7f c1\\u0085 \xc3\xa9 \"q\" \\");
  EXPECT_EQ(EscapeControls("bad\xff"), "bad\\xff");
}

// The format characters that hide text or show a line in another order than
// it has are shown as \uXXXX wherever server text is escaped; their printable
// and blank neighbours are kept.
TEST(EscapeControlsTest, InvisibleFormatCharactersShownAsEscapes) {
  const char32_t escaped[] = {0x061C, 0x00AD, 0x200B, 0x200E, 0x200F, 0x2028, 0x2029, 0x202A,
                              0x202B, 0x202C, 0x202D, 0x202E, 0x2060, 0x2061, 0x2062, 0x2063,
                              0x2064, 0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF};
  for (char32_t r : escaped) {
    std::string in = "a";
    AppendRune(in, r);
    in += "b";
    const std::string want = fmt::format("a\\u{:04x}b", static_cast<uint32_t>(r));
    EXPECT_EQ(EscapeControls(in), want) << Quote(in);
    EXPECT_EQ(EscapeControls(in, true), want) << Quote(in);
    EXPECT_EQ(EscapeCell(in), want) << Quote(in);
  }
  // Blanks, visible punctuation and letters around those ranges stay as sent.
  const char32_t kept[] = {0x00A0, 0x00AC, 0x00AE, 0x061B, 0x061D, 0x200A, 0x2010,
                           0x2027, 0x202F, 0x205F, 0x2065, 0xFEFE, 0xFF01};
  for (char32_t r : kept) {
    std::string in = "a";
    AppendRune(in, r);
    EXPECT_EQ(EscapeControls(in), in) << Quote(in);
    EXPECT_EQ(EscapeCell(in), in) << Quote(in);
  }
  // A name that would read "bidiexe.txt" on a terminal.
  EXPECT_EQ(EscapeControls("bidi\u202etxt.exe"), "bidi\\u202etxt.exe");
}

// The joiners reorder nothing, and the words and emoji made with them read
// wrong without them: they are printed as they are.
TEST(EscapeControlsTest, JoinersArePrintedAsTheyAre) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string persian = "\u0641\u0627\u06CC\u0644\u200C\u0647\u0627\u06CC \u0645\u0646";
  const std::string devanagari = "\u0915\u094D\u200D\u0937";
  for (const std::string& in : {family, persian, devanagari}) {
    EXPECT_EQ(EscapeControls(in), in) << Quote(in);
    EXPECT_EQ(EscapeControls(in, true), in) << Quote(in);
    EXPECT_EQ(EscapeCell(in), in) << Quote(in);
    EXPECT_EQ(CutCell(in, 30), in) << Quote(in);
  }
  // Their neighbours keep their escapes.
  EXPECT_EQ(EscapeCell("a\u200B\u200C\u200D\u200Eb"), "a\\u200b\u200C\u200D\\u200eb");
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Cells cut at their byte limit end on a whole character, are escaped after
// the cut, and, cut or not, never grow wider than their column by the
// escapes.
TEST(CutCellTest, WholeCharactersAndTheColumnsWidth) {
  struct Case {
    const char* name;
    std::string in;
    int max;
    std::string want;
  };
  const Case cases[] = {
      {"short text unchanged", "plain", 30, "plain"},
      // 43 bytes, 23 columns: the 27th byte begins a letter.
      {"Hebrew",
       "\u05D6\u05D9\u05DB\u05E8\u05D5\u05DF \u05D0\u05E8\u05D5\u05DA \u05DE\u05D0\u05D5\u05D3 "
       "\u05DC\u05E6\u05D5\u05D5\u05EA\u05D9",
       30, "\u05D6\u05D9\u05DB\u05E8\u05D5\u05DF \u05D0\u05E8\u05D5\u05DA \u05DE\u05D0..."},
      {"Arabic",
       "\u0630\u0627\u0643\u0631\u0629 \u0637\u0648\u064A\u0644\u0629 \u062C\u062F\u0627 "
       "\u0644\u0644\u0641\u0631\u064A\u0642 \u0643\u0644\u0647",
       30, "\u0630\u0627\u0643\u0631\u0629 \u0637\u0648\u064A\u0644\u0629 \u062C\u062F..."},
      // 28 columns, 35 bytes.
      {"accented Latin", "M\u00E9moire tr\u00E8s d\u00E9taill\u00E9 \u00E0 c\u00F4t\u00E9", 30,
       "M\u00E9moire tr\u00E8s d\u00E9taill\u00E9 ..."},
      {"29 times e-acute", repeated("\u00E9", 29), 30, repeated("\u00E9", 13) + "..."},
      {"combining mark kept with its letter", "cafe\u0301" + std::string(30, 'x'), 30,
       "cafe\u0301" + std::string(21, 'x') + "..."},
      // Escaped after the cut, then cut again to 30 cells at a whole escape.
      {"hostile", "\x1b[2J\x1b]0;t\x07\u202Eevil\tname that goes on and on", 30,
       "\\x1b[2J\\x1b]0;t\\a\\u202eevil..."},
      {"invalid bytes escaped after the cut", "\xff\xfe" + std::string(40, 'a'), 30,
       "\\xff\\xfe" + std::string(19, 'a') + "..."},
      {"escapes that fit stay", "tab\there", 30, "tab\\there"},
      // Within the byte limit a text is not cut, but its escapes may still
      // make it wider than its column: it is cut then, after the escapes.
      {"uncut text widened by escapes", std::string(26, 'a') + "\x1b\x1b", 30,
       std::string(26, 'a') + "..."},
      {"14 bells", "h" + std::string(14, '\a') + "end", 30, "h" + repeated("\\a", 13) + "..."},
      {"14 bells in a narrow column", "h" + std::string(14, '\a') + "end", 12,
       "h" + repeated("\\a", 4) + "..."},
      {"escapes that fit uncut stay", "h" + std::string(13, '\a') + "end", 30,
       "h" + repeated("\\a", 13) + "end"},
      {"tiny column", "\x1b", 3, "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = CutCell(c.in, c.max);
    EXPECT_EQ(got, c.want) << Quote(got);
    EXPECT_TRUE(ValidUTF8(got));
    EXPECT_LE(DisplayWidth(got), c.max);
  }
  // Without the cut the text is only escaped.
  const std::string longHostile = "\x1b" + std::string(40, 'a');
  EXPECT_EQ(CutCell(longHostile, 30, true), "\\x1b" + std::string(40, 'a'));
}

// A table cell or a compact field never holds a raw tab or line break; the
// rest reads as EscapeControls shows it.
TEST(EscapeCellTest, TabsAndLineBreaksEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"tab\there", "tab\\there"},
      {"a\r\nb", "a\\r\\nb"},
      {"esc\x1b[2J c1\xc2\x9b", "esc\\x1b[2J c1\\u009b"},
      {"\xe4\xb8\xad \\t \xe2\x80\xae", "\xe4\xb8\xad \\t \\u202e"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeCell(in), want) << Quote(in);
}

}  // namespace
}  // namespace velmora::base
