// The velmora binary as a user runs it: help, version, errors, the profile
// file it creates, and the VELMORA_PROFILE warning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/run.h"

namespace velmora::testing {
namespace {

// Starts the built program as a child process and checks its exit status, its output streams and
// the files in its home. Velmora() points a run at the test's temporary home and takes out
// settings that could leak in from the caller's shell, so results depend on what the test itself
// puts there. A test that checks what a later run sees, as with the migration, passes the same
// home twice.
ProcessResult Velmora(const TempDir& home, std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), BuiltProgram("velmora"));
  env["VELMORA_HOME_DIR"] = home.path();
  // try_emplace keeps what the caller passed, such as VELMORA_PROFILE set to nope, and gives the
  // other names nullopt. VELMORA_HOME_DIR above is assigned instead, so the temporary home wins
  // over a caller's value.
  for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY", "SUDO_USER",
                        "SUDO_UID", "SUDO_GID"})
    env.try_emplace(v, std::nullopt);
  return RunProcess(args, {.env = env});
}

// Drops trailing newlines first, so "a\nb\n\n" gives b and not an empty line. Text with no newline
// left comes back whole, and empty input gives an empty string.
std::string LastLine(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(Root, VersionPrintsStampsAndCreatesDefaultProfile) {
  TempDir home;
  auto r = Velmora(home, {"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(Velmora CLI v\d+\.\d+\.\d+ \(commit: [0-9a-f]{7}\)\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
  const std::string config = ReadFile(home / "config.toml");
  EXPECT_NE(config.find("current_profile = \"default\""), std::string::npos) << config;
  EXPECT_NE(config.find("server_url = \"https://localhost:9090\""), std::string::npos) << config;
}

// Run by root for a sudo caller with the home a link to a root-owned
// directory: the home is refused, but the version still prints, and the
// warning says which home was refused. Nothing lands in the link's target.
TEST(Root, SudoVersionWithARefusedHomeWarns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string target = dir / "root-owned";
  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), home.c_str()), 0);
  std::map<std::string, std::optional<std::string>> env = {{"VELMORA_HOME_DIR", home},
                                                           {"SUDO_USER", "nobody"},
                                                           {"SUDO_UID", "65534"},
                                                           {"SUDO_GID", "65534"},
                                                           {"VELMORA_PROFILE", std::nullopt}};
  // Velmora() would put a TempDir's own path into VELMORA_HOME_DIR; this test needs the link
  // there, so it starts the process itself.
  auto r = RunProcess({BuiltProgram("velmora"), "version"}, {.env = env});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(Velmora CLI \S+ \(commit: \S+\)\n)"))) << r.out;
  EXPECT_EQ(r.err, "Warning: refusing to use home directory " + home + ": it is a symbolic link\n");
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST(Root, HelpCreatesNothing) {
  // No arguments, a help flag and a bare command group all end in help. Each pass has its own
  // home, so a profile file written by one case can't be blamed on another.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"system"}}) {
    TempDir home;
    auto r = Velmora(home, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    EXPECT_FALSE(PathExists(home / "config.toml"));
  }
  TempDir home;
  auto r = Velmora(home, {});
  EXPECT_TRUE(r.out.starts_with("Velmora CLI is a command-line interface for interacting with\n"));
  // The newline, two spaces and trailing space tie each name to its own entry in the command list;
  // a mention of it inside a sentence would not count.
  for (const char* family : {"access-policy", "apikey", "completion", "help", "ping",
                             "service-identity", "system", "user", "version"})
    EXPECT_NE(r.out.find("\n  " + std::string(family) + " "), std::string::npos) << family;
  auto sys = Velmora(home, {"system", "--help"});
  for (const char* sub : {"install", "instance", "transfer-ownership"})
    EXPECT_NE(sys.out.find("\n  " + std::string(sub) + " "), std::string::npos) << sub;
  EXPECT_NE(sys.out.find("  # Check server version\n  velmora system version"), std::string::npos);
}

TEST(Root, ErrorsEndWithOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string last;
    bool usage;
  } cases[] = {
      {{"nosuchcmd"}, "Error: unknown command \"nosuchcmd\" for \"velmora\"", false},
      {{"--bogus"}, "Error: unknown flag: --bogus", true},
      {{"version", "--server"}, "Error: flag needs an argument: --server", true},
      {{"system", "transfer-ownership"}, "Error: required flag(s) \"new-owner\" not set", true},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto r = Velmora(home, c.args);
    SCOPED_TRACE(c.args[0]);
    if (c.last.empty()) {
      EXPECT_EQ(r.status, 0);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LastLine(r.err), c.last);
    // The first and last match being at the same position means the text occurs once; the check
    // above has already looked for it in the last line.
    EXPECT_EQ(r.err.find("Error:"), r.err.rfind("Error:"));
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage) << r.err;
  }
}

TEST(Root, UnknownProfileFromEnvironmentWarns) {
  TempDir home;
  auto r = Velmora(home, {"version"}, {{"VELMORA_PROFILE", "nope"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Warning: profile \"nope\" (from VELMORA_PROFILE) not found, falling back to current "
            "profile\n");
}

TEST(Root, LegacyConfigIsMigratedOnce) {
  TempDir home;
  // The old file gives a host and port without a scheme, and the new one must hold them behind
  // https. The extra field x must not stop the migration.
  WriteFile(home / "config.json",
            R"({"server_address": "grpc.example.test:443", "api_key": "vx_legacykey", "x": 1})");
  auto first = Velmora(home, {"version"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Detected config at " + (home / "config.json") +
                           ", migrating to new config format\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Migration complete\n"), std::string::npos);
  EXPECT_FALSE(PathExists(home / "config.json"));
  const std::string config = ReadFile(home / "config.toml");
  EXPECT_NE(config.find("current_profile = \"migrated\""), std::string::npos) << config;
  EXPECT_NE(config.find("https://grpc.example.test:443"), std::string::npos) << config;

  auto second = Velmora(home, {"version"});
  EXPECT_EQ(second.out.find("Migration"), std::string::npos);
  EXPECT_EQ(ReadFile(home / "config.toml"), config);
}

TEST(Root, BrokenProfileFileDoesNotStopCommands) {
  TempDir home;
  // The bracket is never closed, so this is not valid TOML. The command must still work, say
  // nothing on stderr and leave the file as it was, instead of replacing it with a default
  // profile.
  WriteFile(home / "config.toml", "current_profile = [unterminated\n");
  auto r = Velmora(home, {"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(home / "config.toml"), "current_profile = [unterminated\n");
}

TEST(Root, CompletionScripts) {
  TempDir home;
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto r = Velmora(home, {"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("velmora __complete"), std::string::npos) << shell;
  }
  // The scripts call back into the program through __complete. The last argument is the word being
  // typed, so sys yields system, and --ser after version yields --server.
  auto c = Velmora(home, {"__complete", "sys"});
  EXPECT_EQ(c.out, "system\n");
  auto f = Velmora(home, {"__complete", "version", "--ser"});
  EXPECT_EQ(f.out, "--server\n");
}

}  // namespace
}  // namespace velmora::testing
