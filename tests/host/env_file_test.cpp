/*
 * Checks the env-file helpers on literal strings, so no file is read or written. The first table
 * fixes when a text counts as setting a key. The second builds on that rule: defaults whose keys
 * are already set are dropped and the others are appended under a heading.
 */
#include "host/env_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::host {
namespace {

TEST(EnvFileDefinesKeyTest, FindsKeysTheWayTheFileSetsThem) {
  struct Case {
    std::string content;
    std::string key;
    bool defined;
  };
  // The key is what stands before the first equals sign, without blanks around it or a leading
  // export word. A blank must follow export: "exportFOO=1" sets exportFOO, not FOO.
  const std::vector<Case> cases = {
      {"FOO=1", "FOO", true},
      {"export FOO=1", "FOO", true},
      {"  export \t FOO=1", "FOO", true},
      {"export\tFOO=1", "FOO", true},
      {"  FOO  =  1  ", "FOO", true},
      {"BAR=1\r\nFOO=2\r\n", "FOO", true},
      {"FOO=", "FOO", true},
      {"# FOO=1", "FOO", false},
      {"  #FOO=1", "FOO", false},
      {"exportFOO=1", "FOO", false},
      {"exportFOO=1", "exportFOO", true},
      {"export=1", "export", true},
      {"foo=1", "FOO", false},
      {"FOO", "FOO", false},
      {"FOO_BAR=1", "FOO", false},
      {"BAR=FOO=1", "FOO", false},
      {"=1", "", false},
      {"", "FOO", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnvFileDefinesKey(c.content, c.key), c.defined) << c.content << " / " << c.key;
  }
}

TEST(MergeMissingEnvDefaultsTest, AppendsOnlyWhatIsMissingAfterAComment) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<EnvEntry> defaults;
    std::string merged;
    std::vector<std::string> added;
  };
  // Missing defaults keep the order they were given in, so C comes before B, and A=9 gives way to
  // the existing A=1. A final newline is added where the text lacks one. With nothing missing, the
  // text comes back byte for byte, "\r\n" included.
  const std::vector<Case> cases = {
      {"no final newline",
       "A=1",
       {{"A", "9"}, {"C", "3"}, {"B", "2"}},
       "A=1\n\n# Velmora required defaults\nC=3\nB=2\n",
       {"C", "B"}},
      {"final newline kept",
       "A=1\n",
       {{"B", "2"}},
       "A=1\n\n# Velmora required defaults\nB=2\n",
       {"B"}},
      {"empty content", "", {{"B", "2"}}, "\n# Velmora required defaults\nB=2\n", {"B"}},
      {"value written as it is",
       "# keep me\nexport A=1\n",
       {{"JAVA_TOOL_OPTIONS", "-Xmx2g -Dx=\"y\""}},
       "# keep me\nexport A=1\n\n# Velmora required defaults\nJAVA_TOOL_OPTIONS=-Xmx2g -Dx=\"y\"\n",
       {"JAVA_TOOL_OPTIONS"}},
      {"nothing missing",
       "export A=1\r\n  B = 2",
       {{"A", "x"}, {"B", "y"}},
       "export A=1\r\n  B = 2",
       {}},
      {"commented key still missing",
       "#B=2\n",
       {{"B", "2"}},
       "#B=2\n\n# Velmora required defaults\nB=2\n",
       {"B"}},
  };
  for (const Case& c : cases) {
    MergedEnv m = MergeMissingEnvDefaults(c.content, c.defaults, "Velmora required defaults");
    EXPECT_EQ(m.content, c.merged) << c.name;
    EXPECT_EQ(m.added, c.added) << c.name;
  }
}

}  // namespace
}  // namespace velmora::host
