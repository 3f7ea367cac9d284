/*
 * Checks how version texts are read, ordered and shown. ParseVersion turns loose forms into a full
 * version, CompareVersions and the operators order them, and parseCurrentVersion with
 * formatVersionForDisplay carries the stamp of a build to a comparable version and back to text.
 */
#include "upgrade/semver.h"

#include <iterator>

#include <gtest/gtest.h>

#include "upgrade/release.h"

namespace velmora::upgrade {
namespace {

// A leading "v" is dropped and missing parts count as zero, so "v2" becomes 2.0.0. Hyphens after
// the first belong to the pre-release part, as in 0.0.0-dev-abc.
TEST(SemverTest, ParsesLooseForms) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"1.4", "1.4.0"},
      {"v2", "2.0.0"},
      {"1.0.0-rc.1", "1.0.0-rc.1"},
      {"1.0.0-rc.1+build.7", "1.0.0-rc.1+build.7"},
      {"0.0.0-dev-abc", "0.0.0-dev-abc"},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message();
    EXPECT_EQ(v->String(), c.canonical) << c.text;
  }
  // Numbers with a leading zero are refused in the core and in the pre-release part alike, and
  // spaces are not trimmed.
  for (const char* bad : {"", "v", "1.2.3.4", "01.2.3", "1.x.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", "1.2.3-a_b", "-1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(ParseVersion(bad)) << bad;
  }
}

TEST(SemverTest, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next (the list of the Semantic Versioning text).
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
  // Neighbours are compared both ways round, so the sign must flip with the order. Compared as
  // text, beta.11 would come before beta.2.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = ParseVersion(ordered[i]);
    auto b = ParseVersion(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(CompareVersions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(CompareVersions(*b, *a), 0);
  }
  EXPECT_EQ(*ParseVersion("v1.4.0"), *ParseVersion("1.4.0"));
  EXPECT_EQ(*ParseVersion("1.4.0+a"), *ParseVersion("1.4.0+b"));  // build metadata ignored
  // Numbers compare as numbers, beyond 32 bits too.
  EXPECT_LT(*ParseVersion("1.0.0-9"), *ParseVersion("1.0.0-10"));
  EXPECT_LT(*ParseVersion("4294967296.0.0"), *ParseVersion("4294967297.0.0"));
}

// A development stamp, the empty one included, is placed behind "0.0.0-" so that it sorts below
// real releases; the display takes that prefix off again.
TEST(SemverTest, RunningVersionAndDisplay) {
  struct Case {
    const char* stamp;
    const char* canonical;
    const char* shown;
  } cases[] = {
      {"", "0.0.0-dev", "dev"},
      {"dev", "0.0.0-dev", "dev"},
      {"dev-abc", "0.0.0-dev-abc", "dev-abc"},
      {"v1.0.337", "1.0.337", "1.0.337"},
      {"1.2.3-rc.1+meta", "1.2.3-rc.1+meta", "1.2.3-rc.1+meta"},
  };
  for (const auto& c : cases) {
    auto v = parseCurrentVersion(c.stamp);
    ASSERT_TRUE(v) << c.stamp;
    EXPECT_EQ(v->String(), c.canonical);
    EXPECT_EQ(formatVersionForDisplay(*v), c.shown);
  }
}

}  // namespace
}  // namespace velmora::upgrade
