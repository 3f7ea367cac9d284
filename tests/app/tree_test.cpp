// The command tree as a function of the argument list it is built for, and the
// start-up check that runs before it is built.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/root.h"
#include "base/environ.h"
#include "base/error.h"
#include "base/session.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/chunking_flags.h"
#include "commands/system/lifecycle.h"
#include "env/env.h"
#include "install/cos.h"
#include "net/connection.h"
#include "support/run.h"
#include "upgrade/settings.h"

namespace velmora::app {
namespace {

using cli::Command;

// The command at a path of names below the root, or nullptr.
Command* Find(Command& root, const std::vector<std::string>& path) {
  Command* at = &root;
  for (const auto& name : path) {
    at = at->FindChild(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

class Tree : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELMORA_HOME_DIR", home_.path().c_str(), 1); }
  void TearDown() override { unsetenv("VELMORA_HOME_DIR"); }

  int RunIt(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return app::Run(args, {nullptr, &out_, &err_});
  }

  testing::TempDir home_;
  std::ostringstream out_, err_;
};

// Every command's flags and required marks are set up for each choice the
// argument list can make (a mark on a missing flag would abort the build).
TEST_F(Tree, FlagsFollowTheArgumentList) {
  struct Case {
    std::vector<std::string> args;
    bool chunk_size, max_chunk_size, debug;
  };
  const Case cases[] = {
      {{}, true, false, true},
      {{"memory", "create", "--chunking", "sentence"}, false, true, true},
      {{"space", "create", "--chunking=none"}, false, false, true},
      {{"memory", "retrieve", "q", "--format", "json"}, true, false, false},
      {{"memory", "retrieve", "q", "-f", "stream"}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto root = NewRootCommand(c.args);
    for (const auto& path : std::vector<std::vector<std::string>>{
             {"memory", "create"}, {"memory", "create-batch"}, {"space", "create"}}) {
      Command* cmd = Find(*root, path);
      ASSERT_NE(cmd, nullptr) << path.back();
      EXPECT_NE(cmd->Flags().Lookup("chunking"), nullptr);
      EXPECT_EQ(cmd->Flags().Lookup("chunk-size") != nullptr, c.chunk_size) << path[0];
      EXPECT_EQ(cmd->Flags().Lookup("max-chunk-size") != nullptr, c.max_chunk_size) << path[0];
    }
    Command* retrieve = Find(*root, {"memory", "retrieve"});
    ASSERT_NE(retrieve, nullptr);
    EXPECT_EQ(retrieve->Flags().Lookup("debug") != nullptr, c.debug);
    EXPECT_TRUE(retrieve->Flags().Lookup("space-id")->required);
  }
}

// Every family is in the one table: the tree offers each top-level command
// and each command of the system group.
TEST_F(Tree, EveryFamilyIsAssembled) {
  auto root = NewRootCommand({});
  for (const char* name :
       {"system",           "profile", "version",   "memory",   "access-policy",  "apikey",
        "embedder",         "space",   "llm",       "reranker", "decision-model", "ping",
        "service-identity", "user",    "init",      "ocr",      "extension",      "doctor",
        "upgrade",          "help",    "completion"}) {
    EXPECT_NE(root->FindChild(name), nullptr) << name;
  }
  for (const char* name : {"install", "start", "stop", "uninstall", "upgrade", "info", "drain",
                           "health", "instance", "transfer-ownership", "migrate", "purge-jobs",
                           "retrieve-log-policy", "version", "quickstart"}) {
    EXPECT_NE(Find(*root, {"system", name}), nullptr) << name;
  }
}

// The tree lists each family by its row before building it: the name, short
// help, aliases and hidden mark a listing shows are those of the command the
// family builds, below the root and in the system group.
TEST_F(Tree, EveryFamilyIsListedAsItIsBuilt) {
  auto root = NewRootCommand({});
  struct Listed {
    std::string name, short_help;
    std::vector<std::string> aliases;
    bool hidden;
    bool operator==(const Listed&) const = default;
  };
  auto listed = [](const Command& c) {
    return Listed{c.Name(), c.Short(), c.Aliases(), c.Hidden()};
  };
  auto check = [&](Command& parent, const std::string& where) {
    std::vector<std::pair<std::string, Listed>> before;
    for (const auto* c : parent.SortedCommands()) {
      if (!c->Built()) before.emplace_back(c->Name(), listed(*c));
    }
    EXPECT_FALSE(before.empty()) << where;
    for (const auto& [name, seen] : before) {
      Command* built = parent.FindChild(name);
      ASSERT_NE(built, nullptr) << where << name;
      EXPECT_TRUE(built->Built()) << where << name;
      EXPECT_TRUE(listed(*built) == seen)
          << where << name << ": listed as " << seen.short_help << ", built as " << built->Short();
      for (const auto& alias : seen.aliases) EXPECT_EQ(parent.FindChild(alias), built) << alias;
    }
  };
  check(*root, "velmora ");
  check(*root->FindChild("system"), "velmora system ");
}

// Running or finding a command builds only the families on its path.
TEST_F(Tree, OnlyTheFamiliesOnThePathAreBuilt) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> built;  // top-level families built
  };
  const Case cases[] = {
      {{"version"}, {"version"}},
      {{"--help"}, {}},
      {{"memory", "get", "--help"}, {"memory"}},
      {{"system", "version", "--help"}, {"system"}},
      {{"__complete", "space", "create", "--"}, {"space"}},
      {{"__complete", "s"}, {}},
      {{"memroy"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto root = NewRootCommand(c.args);
    root->SetStreams({nullptr, &out_, &err_});
    (void)root->Execute(c.args);
    std::vector<std::string> built;
    for (const auto* child : root->SortedCommands()) {
      if (child->Built() && child->Name() != "help" && child->Name() != "completion")
        built.push_back(child->Name());
    }
    EXPECT_EQ(built, c.built);
  }
  // In the system group too.
  auto root = NewRootCommand({"system", "version"});
  Command* system = root->FindChild("system");
  ASSERT_NE(system->FindChild("version"), nullptr);
  for (const auto* child : system->SortedCommands())
    EXPECT_EQ(child->Built(), child->Name() == "version") << child->Name();
}

// An invalid strategy anywhere on the command line stops every command with
// the two lines and status 1, before any command runs; the process goes on.
TEST_F(Tree, InvalidChunkingStrategyEndsTheRunBeforeAnyCommand) {
  const std::vector<std::vector<std::string>> cases = {
      {"memory", "create", "--chunking=bogus", "--space-id", "x"},
      {"version", "--chunking", "Recursive"},
      {"ping", "--", "--chunking="},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string bad = commands::shared::detectStrategyFromArgs(args, "recursive");
    EXPECT_EQ(RunIt(args), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "Error: invalid chunking strategy '" + bad +
                              "': must be one of: none, recursive, sentence\n"
                              "Use --chunking-help for detailed information\n");
  }
}

// The guide ends the run with status 0 in process, as often as asked.
TEST_F(Tree, ChunkingHelpRunsTwiceInOneProcess) {
  for (const char* family : {"memory", "memory", "space"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(RunIt({family, "create", "--chunking-help"}), 0);
    EXPECT_EQ(out_.str(), commands::shared::chunkingHelpText());
    EXPECT_EQ(err_.str(), "");
  }
}

// Values given to one tree never become the defaults of the next one.
TEST_F(Tree, ASecondTreeStartsFromTheDefaults) {
  EXPECT_EQ(RunIt({"memory", "create", "--space-id", "x", "--chunk-size", "100", "--chunk-overlap",
                   "100"}),
            1);
  EXPECT_NE(err_.str().find("chunk-overlap (100) must be smaller than chunk-size (100)"),
            std::string::npos)
      << err_.str();
  auto root = NewRootCommand({});
  for (const char* group : {"memory", "space"}) {
    const cli::Flag* size = Find(*root, {group, "create"})->Flags().Lookup("chunk-size");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->defValue, "512") << group;
  }
}

// Two trees in one process each run with their own flag values: neither the
// root's flags nor the chunking flags memory create and create-batch share
// are left over from the other tree, whichever was built last.
TEST_F(Tree, TwoTreesInOneProcessRunWithTheirOwnFlagValues) {
  const std::string space = "00000000-0000-0000-0000-000000000001";
  const std::string overlap = "chunk-overlap (100) must be smaller than chunk-size (100)";
  unsetenv("VELMORA_SERVER_URL");
  for (const char* verb : {"create", "create-batch"}) {
    SCOPED_TRACE(verb);
    const std::vector<std::string> first = {
        "memory",     verb,        "--space-id",   space,      "--dir",
        home_.path(), "--content", "hi",           "--server", "https://first.test",
        "--api-key",  "k",         "--chunk-size", "100",      "--chunk-overlap",
        "100"};
    const std::vector<std::string> second = {"memory",    verb,         "--space-id", space,
                                             "--dir",     home_.path(), "--content",  "hi",
                                             "--api-key", "k"};
    auto a = NewRootCommand(first);
    auto b = NewRootCommand(second);
    std::vector<std::string> dialled;
    for (Command* root : {a.get(), b.get()}) {
      auto e = std::make_shared<env::Env>();
      e->stdinIsTTY = [] { return false; };
      e->connect = [&dialled](const ResolvedSettings& settings,
                              std::chrono::nanoseconds) -> Result<net::ConnectionResult> {
        dialled.push_back(settings.serverAddress);
        return std::unexpected(Error("no server in this test"));
      };
      env::Attach(*root, e);
      root->SetStreams({nullptr, &out_, &err_});
    }
    // create takes --content, create-batch --dir; each refuses the other's.
    auto drop = [verb](std::vector<std::string> args) {
      const std::string other = std::string(verb) == "create" ? "--dir" : "--content";
      auto at = std::find(args.begin(), args.end(), other);
      args.erase(at, at + 2);
      return args;
    };
    auto ranFirst = a->Execute(drop(first));
    ASSERT_FALSE(ranFirst.status);
    EXPECT_EQ(ranFirst.status.error().message(), overlap);
    EXPECT_TRUE(dialled.empty());
    auto ranSecond = b->Execute(drop(second));
    ASSERT_FALSE(ranSecond.status);
    EXPECT_EQ(ranSecond.status.error().message().find(overlap), std::string::npos);
    EXPECT_EQ(dialled, (std::vector<std::string>{"https://localhost:9090"}));
  }
}

// Building the tree reads no host fact: the defaults that `system install`
// takes from the host are the host's as help is printed.
TEST_F(Tree, InstallHelpDefaultsComeFromTheHostWhenShown) {
  // The host-file root comes from the environment only in a build with test seams.
  if (!upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams";
  auto root = NewRootCommand({"system", "install", "--help"});
  testing::TempDir host;
  std::filesystem::create_directories(host / "etc");
  testing::WriteFile(host / "etc/cos-release", "BUILD_ID=1\n");
  env::Of(*root).lookupEnv = [&host](const char* name) {
    return std::string_view(name) == "VELMORA_TEST_HOST_ROOT" ? host.path()
                                                              : base::ProcessEnv(name);
  };
  const std::string help = Find(*root, {"system", "install"})->HelpString();
  EXPECT_NE(help.find(fmt::format("(default \"{}\")", install::kCOSVelmoraDir)), std::string::npos)
      << help;
}

// A connection that cannot be made is reported by its own line (no "Error: ",
// no usage), whichever command asked for it and however it wrapped the error.
TEST_F(Tree, FailedConnectionIsItsOwnLine) {
  const std::string line =
      "Failed to establish connection to exa mple: invalid server address \"exa mple\": parse "
      "\"https://exa mple\": invalid character \" \" in host name\n";
  const std::vector<std::vector<std::string>> cases = {
      {"space", "list"},
      {"memory", "list", "--space-id", "00000000-0000-0000-0000-000000000001"},
      {"system", "health"},
  };
  for (auto args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    args.insert(args.end(), {"--server", "exa mple", "--api-key", "k"});
    EXPECT_EQ(RunIt(args), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), line);
  }
}

// `system upgrade` asks the release check of the tree's environment before
// anything else, and an outdated CLI stops it.
TEST_F(Tree, UpgradeAsksTheEnvironmentsReleaseCheck) {
  const std::vector<std::string> args = {"system", "upgrade"};
  auto root = NewRootCommand(args);
  auto e = std::make_shared<env::Env>();
  int asked = 0;
  e->SetSeam(
      commands::CLIVersionCheckSeam{[&](const std::string&) -> Result<commands::CLIVersionCheck> {
        ++asked;
        return commands::CLIVersionCheck{
            .UpdateAvailable = true, .Current = "v0.1.0", .Latest = "v0.2.0"};
      }});
  env::Attach(*root, e);
  root->SetStreams({nullptr, &out_, &err_});
  auto outcome = root->Execute(args);
  ASSERT_FALSE(outcome.status);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(outcome.status.error().message(),
            "CLI is outdated (v0.1.0 \u2192 v0.2.0). Run 'velmora upgrade' first");
}

}  // namespace
}  // namespace velmora::app
