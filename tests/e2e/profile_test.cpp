// `velmora profile ...` end to end: texts, formats, failures that leave the
// profile file untouched, and concurrent updates.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

namespace velmora::testing {
namespace {

// Runs the built velmora binary through its profile commands and compares exit status, output and
// the text of config.toml with exact expectations. Run points the program at a temporary home
// directory, and Config reads back what the program stored there. The commands of a test build on
// each other through that one file, so their order matters. Some tests write config.toml by hand
// to start from a state of their own, and the last one lets twenty processes write it at once.
class Profile : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), BuiltProgram("velmora"));
    std::map<std::string, std::optional<std::string>> env{{"VELMORA_HOME_DIR", home.path()}};
    // These entries carry no value, unlike the home directory above, so that a profile, server or
    // key set in the developer's shell does not decide what the tests see.
    for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY", "SUDO_USER",
                          "SUDO_UID", "SUDO_GID"})
      env[v] = std::nullopt;
    return RunProcess(args, {.env = env, .input = input});
  }
  // Reads the file anew on each call, so a copy taken before a command can be compared with the
  // text after it.
  std::string Config() { return ReadFile(home / "config.toml"); }

  // googletest builds a new fixture object for each test, so no profile survives from one test
  // into the next.
  TempDir home;
};

TEST_F(Profile, CreateListSwitchUpdateDelete) {
  auto c = Run({"profile", "create", "prod", "--url", "grpc.example.test:443", "--api-key",
                "vx_abcdefghijkl"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "Profile \"prod\" created and set as current.\n");
  EXPECT_NE(Config().find("server_url = \"https://grpc.example.test:443\""), std::string::npos);

  auto l = Run({"profile", "list"});
  // The default profile is listed although no command here created it, and the star follows the
  // profile just created.
  EXPECT_EQ(l.out, "Available profiles:\n    default\n  * prod (current)\n");

  // The format name is accepted with blanks around it and in capitals.
  auto j = Run({"profile", "list", "--output", " JSON "});
  // The masked key keeps its first four and last four characters. The seven between them in
  // vx_abcdefghijkl become four stars, so the mask does not give away the key's length.
  EXPECT_EQ(j.out,
            "{\n"
            "  \"current_profile\": \"prod\",\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"name\": \"default\",\n"
            "      \"server_url\": \"https://localhost:9090\",\n"
            "      \"api_key\": \"(not set)\",\n"
            "      \"is_current\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"prod\",\n"
            "      \"server_url\": \"https://grpc.example.test:443\",\n"
            "      \"api_key\": \"vx_a****ijkl\",\n"
            "      \"is_current\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
  auto shown = Run({"profile", "list", "--output", "json", "--show-api-key"});
  EXPECT_NE(shown.out.find("\"api_key\": \"vx_abcdefghijkl\""), std::string::npos);
  // The default profile still has no key, but with --show-api-key the placeholder is not printed
  // for it.
  EXPECT_EQ(shown.out.find("(not set)"), std::string::npos);

  auto cur = Run({"profile", "current"});
  EXPECT_EQ(cur.out,
            "Current Profile Configuration\n=============================\n\n"
            "Config file:    " +
                (home / "config.toml") +
                "\nActive profile: prod\n\nProfile details:\n"
                "  Server URL:   https://grpc.example.test:443\n"
                "  API Key:      vx_a****ijkl\n");

  // When clearing and setting are asked for together, the new key wins.
  auto u = Run({"profile", "update", "prod", "--clear-api-key", "--api-key", "vx_newkey123"});
  EXPECT_EQ(u.out, "Profile \"prod\" updated successfully.\n");
  EXPECT_NE(Config().find("api_key = \"vx_newkey123\""), std::string::npos);

  // The switch has to come before the deletion, because the current profile cannot be deleted.
  auto s = Run({"profile", "switch", "default"});
  EXPECT_EQ(s.out, "Switched to profile \"default\".\n");

  auto d = Run({"profile", "delete", "prod"}, "yes\n");
  EXPECT_EQ(d.status, 0) << d.err;
  // The answer comes from a pipe and is not echoed, so the result follows the prompt on the same
  // line.
  EXPECT_EQ(d.out,
            "Are you sure you want to delete profile \"prod\"? [y/N]: Profile \"prod\" "
            "deleted successfully.\n");
  EXPECT_EQ(Config().find("prod"), std::string::npos);
}

TEST_F(Profile, FailuresChangeNothingOnDisk) {
  // This leaves prod as the current profile and default as another one, which the deletion cases
  // below rely on.
  ASSERT_EQ(Run({"profile", "create", "prod", "--url", "https://p", "--api-key", "k"}).status, 0);
  const std::string before = Config();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
    // True where the arguments themselves are wrong and the usage text is printed too; false where
    // valid arguments are refused because of the stored profiles or the input.
    bool usage;
  } cases[] = {
      {{"profile", "create", "x"}, "", "required flag(s) \"url\" not set", true},
      {{"profile", "create", "x", "--url", ""}, "", "server URL is required (--url)", true},
      {{"profile", "create", "prod", "--url", "u"},
       "",
       "cannot overwrite existing profile prod",
       false},
      {{"profile", "create"}, "", "accepts 1 arg(s), received 0", true},
      {{"profile", "update", "prod"},
       "",
       "at least one of --url, --api-key, or --clear-api-key must be provided",
       true},
      {{"profile", "update", "ghost", "--url", "u"}, "", "profile \"ghost\" does not exist", false},
      {{"profile", "switch", "ghost"}, "", "profile \"ghost\" does not exist", false},
      {{"profile", "list", "--output", "yaml"},
       "",
       "invalid output format: yaml (expected text or json)",
       true},
      {{"profile", "current", "--output", "XML"},
       "",
       "invalid output format: XML (expected text or json)",
       true},
      {{"profile", "delete", "prod"},
       "y\n",
       "cannot delete the current active profile \"prod\"; switch to another profile first with "
       "'velmora profile switch <name>'",
       false},
      {{"profile", "delete", "ghost", "-f"}, "", "profile ghost does not exist", false},
      {{"profile", "delete", "default"}, "", "failed to read input: EOF", false},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, c.input);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(r.status, 1);
    // Only the end is compared, since the usage text may share stderr with the error.
    EXPECT_TRUE(r.err.ends_with("Error: " + c.error + "\n")) << r.err;
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage) << r.err;
    // Checked after each case, so the trace names the command that changed the file.
    EXPECT_EQ(Config(), before);
  }
  // A refusal, a bare return or another word cancels with status 0, whereas input that ends before
  // an answer is the error in the last case above.
  for (std::string answer : {"n\n", "\n", "nope\n"}) {
    auto r = Run({"profile", "delete", "default"}, answer);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("Deletion cancelled.\n"));
    EXPECT_EQ(Config(), before);
  }
}

TEST_F(Profile, NoCurrentProfileGivesTheHint) {
  WriteFile(home / "config.toml", "current_profile = ''\n[profiles.a]\nserver_url = 'https://a'\n");
  const std::string hint =
      "No profile configured. Create one with 'velmora profile create <name> --url <url> "
      "--api-key <key>', switch to an existing one with 'velmora profile switch <name>', or set "
      "up a local install with 'velmora system install'.";
  auto l = Run({"profile", "list"});
  // For list the hint is an addition to the normal output; for current, below, it is the error
  // itself, on stderr with status 1.
  EXPECT_EQ(l.out, "Available profiles:\n    a\n\n" + hint + "\n");
  auto c = Run({"profile", "current"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "Error: " + hint + "\n");
}

TEST_F(Profile, LocalInstallShowsItsEndpoints) {
  const std::string install = home / "installs-local";
  std::filesystem::create_directories(install);
  // The two ports here are the source of the endpoints expected below. The profile's own
  // server_url knows only 9443, so 8443 in the output proves that this record was read.
  WriteFile(install + "/install-config.json",
            R"({"schema_version": 1, "install_type": "local-docker", "profile_name": "local",
                "created_at": "2026-01-02T03:04:05Z", "velmora_image": "img:1",
                "use_remote_db": false, "platform": "linux", "tls_mode": "self-signed",
                "rest_port": 8443, "grpc_port": 9443})");
  WriteFile(
      home / "config.toml",
      "current_profile = \"local\"\n[profiles.local]\nserver_url = \"https://localhost:9443\"\n"
      "install_type = \"local-docker\"\n[profiles.local.local_docker]\npath = \"" +
          install + "\"\n");
  auto cur = Run({"profile", "current"});
  EXPECT_EQ(cur.status, 0) << cur.err;
  EXPECT_NE(cur.out.find("  REST API:     https://localhost:8443\n"
                         "  gRPC API:     https://localhost:9443\n"
                         "  Console URL:  https://localhost:8443/console\n"),
            std::string::npos)
      << cur.out;
  EXPECT_NE(cur.out.find("  Install Type: local-docker\n  Install Path: " + install + "\n"),
            std::string::npos);
  // Without a subcommand the group ends its output with a short form of the current profile.
  auto group = Run({"profile"});
  EXPECT_TRUE(
      group.out.ends_with("\nCurrent Profile\n===============\n  Name:       local\n"
                          "  REST API:   https://localhost:8443\n"
                          "  gRPC API:   https://localhost:9443\n"
                          "  Console:    https://localhost:8443/console\n"
                          "  API Key:    (not set)\n"))
      << group.out;
  // The warning appears even with -f. The profile outlives this command, as the last check of the
  // test still reads its server URL.
  auto del = Run({"profile", "delete", "local", "-f"});
  EXPECT_NE(del.err.find("Warning: profile \"local\" is a local-docker install. Deleting the "
                         "profile will not stop or remove its containers.\nRun 'velmora system "
                         "uninstall --profile local' first to clean up containers and data.\n"),
            std::string::npos)
      << del.err;

  // An unreadable install record falls back to the stored server URL.
  std::filesystem::remove(install + "/install-config.json");
  auto fallback = Run({"profile", "current"});
  EXPECT_NE(fallback.out.find("  Server URL:   https://localhost:9443\n"), std::string::npos);
}

TEST_F(Profile, BrokenFileIsNamedInTheError) {
  WriteFile(home / "config.toml", "current_profile = = 'x'\n");
  auto r = Run({"profile", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to get profiles: ")) << r.err;
  // The message has to lead the user to the file that needs mending.
  EXPECT_NE(r.err.find(home / "config.toml"), std::string::npos) << r.err;
}

TEST_F(Profile, TwentyConcurrentCreatesLoseNothing) {
  // A failed ASSERT returns from the test, so it stands before the first thread exists: destroying
  // a thread that was not joined would end the whole test program.
  ASSERT_EQ(Run({"version"}).status, 0);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each writes only its own element, so
  // no lock is needed. A value of -1 would mean that no status was stored.
  std::vector<int> status(20, -1);
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      status[i] = Run({"profile", "create", "p" + std::to_string(i), "--url", "https://h"}).status;
    });
  for (auto& t : threads) t.join();
  for (int s : status) EXPECT_EQ(s, 0);
  const std::string config = Config();
  // If two processes read the same old file, the later write would drop the other's section. The
  // closing bracket matters in the search: without it p1 would also be found in p10.
  for (int i = 0; i < 20; ++i)
    EXPECT_NE(config.find("[profiles.p" + std::to_string(i) + "]"), std::string::npos) << i;
}

}  // namespace
}  // namespace velmora::testing
