// The command framework stands on base alone: no file under src/cli includes
// a header of another module of src/ or names a type of one (env::Env, say).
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

const fs::path kSrc = fs::path(VELMORA_SOURCE_DIR) / "src";

// The modules cli may use: itself and base.
const std::set<std::string> kBelow = {"base", "cli"};

// Every other module of src/, by its directory (and namespace) name.
std::set<std::string> ModulesAbove() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(kSrc)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && !kBelow.contains(name)) out.insert(name);
  }
  return out;
}

// The lines of text that include a header of one of the modules, open one
// of their namespaces or name something in one.
std::vector<std::string> Mentions(const std::string& text, const std::set<std::string>& modules) {
  static const std::regex include(R"(^\s*#\s*include\s*["<]([A-Za-z_0-9]+)/)");
  static const std::regex opened(R"(\bnamespace\s+(?:[A-Za-z_0-9]+::)*([A-Za-z_0-9]+))");
  static const std::regex qualified(R"(\b([A-Za-z_][A-Za-z_0-9]*)::)");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    bool hit = (std::regex_search(line, m, include) && modules.contains(m[1].str())) ||
               (std::regex_search(line, m, opened) && modules.contains(m[1].str()));
    for (auto it = std::sregex_iterator(line.begin(), line.end(), qualified);
         !hit && it != std::sregex_iterator(); ++it) {
      hit = modules.contains((*it)[1].str());
    }
    if (hit) out.push_back(line);
  }
  return out;
}

TEST(Layering, TheCheckSeesIncludesAndQualifiedNames) {
  const std::set<std::string> modules = {"env", "net"};
  struct Case {
    const char* line;
    bool flagged;
  };
  const Case cases[] = {
      {R"(#include "env/env.h")", true},
      {R"(#  include <net/context.h>)", true},
      {"namespace velmora::env {", true},
      {"namespace velmora::cli {", false},
      {"  env::Env& Env();", true},
      {"  std::shared_ptr<velmora::net::Context> ctx_;", true},
      {R"(#include "base/error.h")", false},
      {R"(#include "cli/flags.h")", false},
      {"  std::string environment;", false},
      {"  network::Thing t;", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!Mentions(c.line, modules).empty(), c.flagged) << c.line;
  }
}

TEST(Layering, CliNamesNoModuleAboveIt) {
  const std::set<std::string> above = ModulesAbove();
  ASSERT_TRUE(above.contains("env")) << kSrc;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kSrc / "cli")) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path());
    std::stringstream text;
    text << f.rdbuf();
    ++files;
    for (const auto& line : Mentions(text.str(), above)) {
      ADD_FAILURE() << e.path().lexically_relative(kSrc).string() << ": " << line;
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace velmora::cli
