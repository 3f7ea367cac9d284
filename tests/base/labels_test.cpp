/*
 * Checks how key=value strings become a map, and which message a bad entry gives.
 */
#include "base/labels.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

using Labels = std::map<std::string, std::string>;

TEST(ParseLabelsTest, KeysTrimmedValuesKept) {
  struct Case {
    std::vector<std::string> in;
    Labels want;
  };
  // The first '=' splits an entry, so "a=b=c" has the value "b=c". Only the key is trimmed, and a
  // repeated key keeps its last value.
  const Case cases[] = {
      {{}, {}},
      {{" env = prod"}, {{"env", " prod"}}},
      {{"a=b=c"}, {{"a", "b=c"}}},
      {{"k="}, {{"k", ""}}},
      {{"k=1", "other=x", "k=2"}, {{"k", "2"}, {"other", "x"}}},
  };
  for (const Case& c : cases) {
    auto got = parseLabels(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseLabelsTest, Errors) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // A key of blanks counts as empty. The first bad entry decides the error: " bad " is reported,
  // untrimmed, before "=x".
  const Case cases[] = {
      {{"=x"}, "label key cannot be empty in '=x'"},
      {{"  =x"}, "label key cannot be empty in '  =x'"},
      {{"novalue"}, "invalid label format: novalue (should be key=value)"},
      {{"a=1", " bad ", "=x"}, "invalid label format:  bad  (should be key=value)"},
  };
  for (const Case& c : cases) {
    auto got = parseLabels(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace velmora::base
