// The modules' layering. Each module of src/ links (its velmora_module line in
// CMakeLists.txt) exactly the modules whose headers it includes, and those
// uses point one way, down the order of the design: base; cli, tui, state;
// host, net; api, provenance, env; initialization, install, quickstart,
// upgrade; commands; app. Below that, the command framework stands on base
// alone: no file under src/cli includes a header of another module or names
// a type of one (env::Env, say).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

const fs::path kSrc = fs::path(VELMORA_SOURCE_DIR) / "src";

// Every module by its tier in the design's order: a module uses modules of
// lower tiers, and of its own tier only where no use leads back.
const std::map<std::string, int> kTiers = {
    {"base", 0},    {"cli", 1},        {"tui", 1},        {"state", 1},    {"host", 2},
    {"net", 2},     {"api", 3},        {"provenance", 3}, {"env", 3},      {"initialization", 4},
    {"install", 4}, {"quickstart", 4}, {"upgrade", 4},    {"commands", 5}, {"app", 6},
};

std::string readFile(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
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

// The modules whose headers text includes, of those in modules.
std::set<std::string> Included(const std::string& text, const std::set<std::string>& modules) {
  static const std::regex include(R"(^\s*#\s*include\s*["<]([A-Za-z_0-9]+)/)");
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, include) && modules.contains(m[1].str())) out.insert(m[1]);
  }
  return out;
}

// The modules each velmora_module(<name> DEPS ...) line of the CMake text
// links, of those in modules.
std::map<std::string, std::set<std::string>> DeclaredLinks(const std::string& cmake,
                                                           const std::set<std::string>& modules) {
  static const std::regex call(R"(\bvelmora_module\(\s*([a-z_]+)([^)]*)\))");
  static const std::regex dep(R"(\bvelmora_([a-z_]+)\b)");
  std::map<std::string, std::set<std::string>> out;
  for (auto it = std::sregex_iterator(cmake.begin(), cmake.end(), call);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (!modules.contains(name)) continue;
    auto& links = out[name];
    const std::string deps = (*it)[2];
    for (auto d = std::sregex_iterator(deps.begin(), deps.end(), dep); d != std::sregex_iterator();
         ++d) {
      if (modules.contains((*d)[1].str())) links.insert((*d)[1]);
    }
  }
  return out;
}

std::set<std::string> Modules() {
  std::set<std::string> out;
  for (const auto& [name, tier] : kTiers) out.insert(name);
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
  EXPECT_EQ(Included("#include \"net/a.h\"\n#include <env/b.h>\n#include \"cli/c.h\"\n"
                     "// #include \"env/d.h\"\n",
                     modules),
            (std::set<std::string>{"env", "net"}));
  const auto links = DeclaredLinks(
      "velmora_module(net DEPS velmora_base velmora_proto_all)\n"
      "velmora_module(env DEPS velmora_cli\n               velmora_net ${LIBS})\n"
      "velmora_tests(env velmora_env)\n",
      {"base", "cli", "env", "net"});
  EXPECT_EQ(links, (std::map<std::string, std::set<std::string>>{{"env", {"cli", "net"}},
                                                                 {"net", {"base"}}}));
}

TEST(Layering, CliNamesNoModuleAboveIt) {
  std::set<std::string> above;
  for (const auto& e : fs::directory_iterator(kSrc)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && name != "base" && name != "cli") above.insert(name);
  }
  ASSERT_TRUE(above.contains("env")) << kSrc;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kSrc / "cli")) {
    if (!e.is_regular_file()) continue;
    ++files;
    for (const auto& line : Mentions(readFile(e.path()), above)) {
      ADD_FAILURE() << e.path().lexically_relative(kSrc).string() << ": " << line;
    }
  }
  EXPECT_GT(files, 0);
}

// Each module links the modules it includes and no other, and what it
// includes lies below it.
TEST(Layering, EveryModuleLinksWhatItIncludesDownTheOrder) {
  const std::set<std::string> modules = Modules();
  const auto declared =
      DeclaredLinks(readFile(fs::path(VELMORA_SOURCE_DIR) / "CMakeLists.txt"), modules);
  std::map<std::string, std::set<std::string>> included;
  for (const std::string& m : modules) {
    ASSERT_TRUE(fs::is_directory(kSrc / m)) << m;
    ASSERT_TRUE(declared.contains(m)) << "no velmora_module line for " << m;
    auto& uses = included[m];
    for (const auto& e : fs::recursive_directory_iterator(kSrc / m)) {
      if (!e.is_regular_file()) continue;
      for (const std::string& d : Included(readFile(e.path()), modules)) {
        if (d != m) uses.insert(d);
      }
    }
  }
  for (const auto& e : fs::directory_iterator(kSrc)) {
    const std::string name = e.path().filename().string();
    // The schema's registration is built with the generated code.
    if (e.is_directory() && name != "schema") {
      EXPECT_TRUE(modules.contains(name)) << name;
    }
  }
  for (const std::string& m : modules) {
    EXPECT_EQ(declared.at(m), included.at(m))
        << m << " links " << ::testing::PrintToString(declared.at(m)) << " but includes "
        << ::testing::PrintToString(included.at(m));
    for (const std::string& d : included.at(m)) {
      EXPECT_LE(kTiers.at(d), kTiers.at(m)) << m << " includes " << d << ", above it";
    }
  }
  // Within a tier too, no module's uses lead back to it.
  std::function<bool(const std::string&, const std::string&, std::set<std::string>&)> reaches =
      [&](const std::string& from, const std::string& to, std::set<std::string>& seen) {
        for (const std::string& d : included.at(from)) {
          if (d == to) return true;
          if (seen.insert(d).second && reaches(d, to, seen)) return true;
        }
        return false;
      };
  for (const std::string& m : modules) {
    std::set<std::string> seen;
    EXPECT_FALSE(reaches(m, m, seen)) << m << " reaches itself through its includes";
  }
}

}  // namespace
}  // namespace velmora::cli
