// `velmora system version` against the stand-in.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

ProcessResult Velmora(const TempDir& home, std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), BuiltProgram("velmora"));
  env["VELMORA_HOME_DIR"] = home.path();
  // try_emplace keeps an entry the test passed itself, such as VELMORA_SERVER_URL below; plain
  // assignment would overwrite it with nullopt. The home directory above is assigned, so a test
  // cannot override that one.
  for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY"})
    env.try_emplace(v, std::nullopt);
  return RunProcess(args, {.env = env});
}

std::string CLIVersion(const TempDir& home) {
  std::string line = Velmora(home, {"version"}).out;  // "Velmora CLI vX.Y.Z (commit: abc1234)"
  // The text before the version is 12 characters long, so "Velmora CLI v1.2.3 (commit: abc1234)"
  // has its next space at 18 and yields the 6 characters "v1.2.3", with the v kept. Output shorter
  // than 12 characters makes substr throw.
  return line.substr(12, line.find(' ', 12) - 12);
}

TEST(SystemVersion, ComparesWithTheServer) {
  TempDir home;
  const std::string cli = CLIVersion(home);
  // Three different digits, so a mix-up of major, minor and patch would show in the JSON below.
  standin::StandIn server({.serverVersion = "v9.8.7"});
  ASSERT_TRUE(server.ok()) << server.error();
  auto r = Velmora(home, {"system", "version", "--server", server.url("http")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Server Version: v9.8.7\nServer Dirty:   false\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Note: CLI version " + cli + " differs from server version v9.8.7\n"),
            std::string::npos)
      << r.out;

  auto j = Velmora(home, {"system", "version", "--server", server.url("http"), "--output", "JSON"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find("  \"server_major\": 9,\n  \"server_minor\": 8,\n  \"server_patch\": 7,"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"version_mismatch\": true"), std::string::npos);
}

TEST(SystemVersion, ServerPrefixedWithServerDashMatches) {
  TempDir home;
  const std::string cli = CLIVersion(home);
  // With a CLI at v1.2.3 the server reports "server-v1.2.3", which must count as the same version.
  standin::StandIn server({.serverVersion = "server-" + cli});
  ASSERT_TRUE(server.ok()) << server.error();
  auto r = Velmora(home, {"system", "version", "--output", "json"},
                   {{"VELMORA_SERVER_URL", server.url("http")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"version_mismatch\": false"), std::string::npos) << r.out;
  // When the versions match, the notes key is left out altogether.
  EXPECT_EQ(r.out.find("\"notes\""), std::string::npos);
}

TEST(SystemVersion, NoServerConfiguredPrintsTheCLIOnly) {
  TempDir home;
  // A profile without a server URL leaves only the built-in default.
  WriteFile(home / "config.toml",
            "current_profile = \"bare\"\n[profiles.bare]\nserver_url = \"\"\n");
  auto r = Velmora(home, {"system", "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("CLI Version:    v")) << r.out;
  // The search is case-sensitive and covers stdout only; the error on stderr does mention a
  // server.
  EXPECT_EQ(r.out.find("Server"), std::string::npos);
  EXPECT_EQ(r.err,
            "Error: no server configured: run 'velmora system install' to set up a local install, "
            "point at one with 'velmora profile create <name> --url <url> --api-key <key>', or use "
            "--server / VELMORA_SERVER_URL\n");
  // This home still has no server configured, yet the format error is all of stderr, so the format
  // is checked before a server is looked for.
  auto bad = Velmora(home, {"system", "version", "--output", "yaml"});
  EXPECT_EQ(bad.err, "Error: invalid output format: yaml (expected text or json)\n");
}

// The real binary settles on each mode: a plaintext server at an https
// address, a self-signed one (verification off), and the same one trusted.
TEST(SystemVersion, ReachesTheServerInEveryMode) {
  TempDir home;
  standin::StandIn plain({.serverVersion = "v1.0.0"});
  standin::StandIn tls({.tls = "self-signed", .serverVersion = "v1.0.0"});
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(tls.ok()) << tls.error();
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> certFile;
  } cases[] = {
      {"plaintext behind https", plain.url("https"), std::nullopt},
      {"self-signed, not trusted", tls.url("https"), std::nullopt},
      {"self-signed, trusted", tls.url("https"), tls.certPath()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        Velmora(home, {"system", "version", "--server", c.url}, {{"SSL_CERT_FILE", c.certFile}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Server Version: v1.0.0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");  // loopback: no warning about the mode
  }
}

TEST(SystemVersion, UnreachableServerEndsBeforeAnyRequest) {
  TempDir home;
  auto r = Velmora(home, {"system", "version", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Failed to establish connection to http://127.0.0.1:1")) << r.err;
}

}  // namespace
}  // namespace velmora::testing
