// tests/README.md maps families and behaviours to their tests: every test
// file under tests/ is named there, by its path below tests/ (`state/x_test.cpp`),
// by a folder's glob (`install/*`), or, in the end-to-end column, by its bare
// name (`x_test.cpp` for tests/e2e/x_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

const fs::path kTests = fs::path(VELMORA_SOURCE_DIR) / "tests";

// The names the map writes in backticks.
std::set<std::string> NamesIn(const std::string& map) {
  static const std::regex quoted("`([^`]+)`");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(map.begin(), map.end(), quoted); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// Whether one of names stands for the test file at path (below tests/).
bool Listed(const std::set<std::string>& names, const std::string& path) {
  for (const std::string& n : names) {
    if (n == path || path == "e2e/" + n) return true;
    if (n.ends_with("/*") && path.starts_with(n.substr(0, n.size() - 1))) return true;
  }
  return false;
}

TEST(TestMap, NamesStandForPathsGlobsAndEndToEndFiles) {
  const std::set<std::string> names =
      NamesIn("| `a` | `ping_test.cpp` | `state/paths_test.cpp`, `install/*` |");
  struct Case {
    const char* path;
    bool listed;
  };
  const Case cases[] = {
      {"e2e/ping_test.cpp", true},          {"state/paths_test.cpp", true},
      {"install/lifecycle_test.cpp", true}, {"install/sub/deep_test.cpp", true},
      {"state/ping_test.cpp", false},  // a bare name is an end-to-end file only
      {"e2e/paths_test.cpp", false},        {"installer/x_test.cpp", false},
      {"state/files_test.cpp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Listed(names, c.path), c.listed) << c.path;
}

TEST(TestMap, EveryTestFileIsListed) {
  std::ifstream f(kTests / "README.md");
  ASSERT_TRUE(f) << kTests / "README.md";
  std::stringstream text;
  text << f.rdbuf();
  const std::set<std::string> names = NamesIn(text.str());
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kTests)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !name.ends_with("_test.cpp")) continue;
    ++files;
    const std::string path = e.path().lexically_relative(kTests).string();
    EXPECT_TRUE(Listed(names, path)) << path << " is missing from tests/README.md";
  }
  EXPECT_GT(files, 100);
}

}  // namespace
}  // namespace velmora::cli
