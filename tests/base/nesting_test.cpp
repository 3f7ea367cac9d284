/*
 * Checks the depth limits put in front of the JSON and TOML parsers, the JSON readers that apply
 * them, and the wording of system errors. The limits are tested on both sides of the boundary,
 * then with input far deeper, and with brackets or dots that are mere text and must not count.
 */
#include "base/nesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/os_error.h"

namespace velmora::base {
namespace {

// Gives depth openers followed by as many closers, so the innermost pair is empty.
std::string Nested(int depth, char open, char close) {
  return std::string(static_cast<size_t>(depth), open) +
         std::string(static_cast<size_t>(depth), close);
}

TEST(Nesting, JSONLimitCountsOnlyStructure) {
  EXPECT_TRUE(CheckJSONNesting(Nested(512, '[', ']')));
  auto deep = CheckJSONNesting(Nested(513, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nesting exceeds 512 levels");
  EXPECT_FALSE(CheckJSONNesting("{\"a\":" + Nested(20000, '[', ']') + "}"));
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(CheckJSONNesting("{\"k\": \"" + std::string(5000, '[') + "\\\"[[[\"}"));
  // Siblings do not add up.
  std::string wide = "[";
  // Each item reaches level 3 under the outer bracket. The 4001 openers would pass 512 if closers
  // did not lower the count.
  for (int i = 0; i < 2000; ++i) wide += "[[]],";
  EXPECT_TRUE(CheckJSONNesting(wide + "1]"));
}

TEST(Nesting, TOMLLimitCountsDottedPartsAndBrackets) {
  // Builds a key of 64 parts, the most allowed. The header and the key below it each have 64 and
  // still pass, so their parts are not added together; one more part in either fails.
  std::string parts = "a";
  for (int i = 1; i < 64; ++i) parts += ".a";
  EXPECT_TRUE(CheckTOMLNesting("[" + parts + "]\n" + parts + " = 1\n"));
  EXPECT_FALSE(CheckTOMLNesting("[" + parts + ".a]\n"));
  EXPECT_FALSE(CheckTOMLNesting(parts + ".a = 1\n"));
  EXPECT_FALSE(CheckTOMLNesting("x = " + Nested(65, '[', ']')));
  // Numbers, strings and comments do not count.
  EXPECT_TRUE(CheckTOMLNesting("x = 3.14159\nt = 07:32:00.999\ns = \"" + std::string(500, '.') +
                               "\"\nl = '''" + std::string(500, '[') + "'''\n# " +
                               std::string(500, '{') + "\n"));
}

// The one JSON reader: deep input is refused before parsing, and a syntax
// error is told apart from it.
TEST(Nesting, ParseJSONChecksDepthFirst) {
  // The object is one level and the arrays 511, which makes exactly 512.
  auto ok = ParseJSON("{\"a\": " + Nested(511, '[', ']') + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE((*ok)["a"].is_array());
  auto deep = ParseJSON("{\"a\": " + Nested(100000, '[', ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nesting exceeds 512 levels");
  // Callers can tell too deep from malformed by this error kind, without comparing messages.
  EXPECT_FALSE(deep.error().Is(ErrJSONSyntax));
  auto bad = ParseJSON("{\"a\": [1,}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrJSONSyntax));
  EXPECT_TRUE(bad.error().message().starts_with("[json.exception.parse_error.101] "));
  // JSONErrorReason removes the library's bracketed prefix, leaving text fit for a user.
  EXPECT_TRUE(JSONErrorReason(bad.error().message()).starts_with("parse error at line 1"));
  // This variant reports failure through a discarded value, for excess depth too, so callers must
  // test is_discarded().
  EXPECT_TRUE(ParseJSONOrDiscarded(Nested(600, '[', ']')).is_discarded());
  EXPECT_EQ(ParseJSONOrDiscarded("[1]").size(), 1u);
}

TEST(OsError, OneLowerCaseWording) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(OsErrorText("open", "a.txt", EACCES), "open a.txt: permission denied");
}

}  // namespace
}  // namespace velmora::base
