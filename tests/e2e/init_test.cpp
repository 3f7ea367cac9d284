// `velmora init` end to end: first initialisation saves the root key into the
// profile current when it started, a second run answers from the profile
// without a server, and concurrent profile changes survive the save.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

class Init : public ::testing::Test {
 protected:
  ProcessResult Run(std::vector<std::string> args, const std::string& server) {
    args.insert(args.begin(), BuiltProgram("velmora"));
    std::map<std::string, std::optional<std::string>> env{{"VELMORA_HOME_DIR", home.path()},
                                                          {"VELMORA_SERVER_URL", server}};
    // A profile, key or sudo caller taken from the tester's own environment could change which
    // profile init works on, so these are given no value.
    for (const char* v : {"VELMORA_PROFILE", "VELMORA_API_KEY", "SUDO_USER", "SUDO_UID"})
      env[v] = std::nullopt;
    return RunProcess(args, {.env = env});
  }
  std::string Config() { return ReadFile(home / "config.toml"); }
  static std::string KeyIn(const std::string& out) {
    // The label is 14 characters long, so for "Root API key: vx_ab\n" the result is "vx_ab".
    // Output without the label gives an empty string, which the callers' check for the "vx_"
    // prefix then reports.
    auto at = out.find("Root API key: ");
    if (at == std::string::npos) return "";
    at += 14;
    return out.substr(at, out.find('\n', at) - at);
  }

  TempDir home;
};

TEST_F(Init, FirstRunSavesKeySecondRunIsLocal) {
  // Both outlive the block below: the last run needs the address of a server that has ended by
  // then, and the key to show that it is not printed in full.
  std::string url, key;
  {
    standin::StandIn server;
    ASSERT_TRUE(server.ok()) << server.error();
    url = server.url("http");
    auto r = Run({"init"}, url);
    ASSERT_EQ(r.status, 0) << r.err;
    key = KeyIn(r.out);
    ASSERT_TRUE(key.starts_with("vx_")) << r.out;
    // The user ID differs from run to run, so its 36 characters are copied from the output itself,
    // 9 past the start of its label. An ID of another length would still break the comparison, as
    // the text after it would no longer line up.
    EXPECT_EQ(r.out, "Connecting to gRPC API at " + url +
                         "\n"
                         "Using TLS with certificate verification disabled (insecure mode)\n"
                         "System initialized successfully\n"
                         "Root API key: " +
                         key +
                         "\n"
                         "User ID: " +
                         r.out.substr(r.out.find("User ID: ") + 9, 36) +
                         "\n\n"
                         "Configuration (including API key) saved to: " +
                         (home / "config.toml") + "\nKeep this file secure.\n");
    EXPECT_NE(Config().find("api_key = \"" + key + "\""), std::string::npos) << Config();
    // Checked before the run with --force, while the records hold the calls of the first run
    // alone: it had no key to send yet.
    for (const auto& rec : server.Records()) {
      EXPECT_FALSE(rec["metadata"].contains("x-api-key")) << rec.dump();
    }

    // --force against an initialised server: no key back, the saved one stays.
    auto again = Run({"init", "--force", "--insecure=false"}, url);
    // Without --force this run would be answered from the profile, which holds a key by now. With
    // --insecure=false the line about disabled certificate verification is gone from the expected
    // output.
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "Connecting to gRPC API at " + url +
                             "\nSystem is already initialized\n"
                             "The server is already initialized, but no API key was returned.\n"
                             "If you need a new API key, use the 'apikey create' command with "
                             "existing credentials.\n");
    EXPECT_NE(Config().find("api_key = \"" + key + "\""), std::string::npos);
  }

  // The server is gone: the profile answers.
  auto local = Run({"init"}, url);
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(local.out.substr(0, local.out.find('\n')),
            "Velmora system already initialized locally.");
  EXPECT_NE(local.out.find("\nProfile:        default\n"
                           "Server address: https://localhost:9090\n"
                           "API key:        vx_"),
            std::string::npos)
      << local.out;
  EXPECT_TRUE(local.out.ends_with("\n\nTo reinitialize, run with --force flag\n"));
  EXPECT_EQ(local.out.find(key), std::string::npos);  // masked
}

TEST_F(Init, SaveConfigFalseWritesNothingAndUnreachableIsAnError) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto r = Run({"init", "--save-config=false"}, server.url("http"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.ends_with("\n\nWARNING: Configuration not saved to file "
                      "(--save-config=false).\n"
                      "Save your API key now. You will not be able to see it again.\n"))
      << r.out;
  EXPECT_EQ(Config().find("api_key"), std::string::npos);

  // This reaches for the network only because the run before saved no key; with one in the
  // profile, init would answer locally and succeed.
  auto down = Run({"init"}, "http://127.0.0.1:1");
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find("Error: failed to connect to server: "), std::string::npos) << down.err;
  EXPECT_EQ(down.err.find("Usage:"), std::string::npos);
}

TEST_F(Init, ConcurrentProfileChangesAreKept) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(Run({"profile", "list"}, "").status, 0);  // the file exists before the race
  std::vector<std::thread> creators;
  for (int i = 0; i < 6; i++) {
    // The index is captured by value, since the loop changes it while the threads run.
    creators.emplace_back([this, i] {
      Run({"profile", "create", "p" + std::to_string(i), "--url",
           "https://h" + std::to_string(i) + ":1"},
          "");
    });
  }
  // The new profiles become current one after another; init saves into the
  // one that was current when it started.
  auto r = Run({"init"}, server.url("http"));
  // Joined before the assertion on the status: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process. It also makes sure that
  // every creator has finished before the file is read.
  for (auto& t : creators) t.join();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string cfg = Config();
  for (int i = 0; i < 6; i++) {
    EXPECT_NE(cfg.find("[profiles.p" + std::to_string(i) + "]"), std::string::npos) << cfg;
  }
  EXPECT_NE(cfg.find("api_key = \"" + KeyIn(r.out) + "\""), std::string::npos) << cfg;
}

// The server takes its time to hand out the root key; meanwhile another
// command creates, switches, deletes or repoints profiles. The key goes into
// the profile init started with, or, when that one is gone or points at
// another server by now, is printed and not saved, naming the profile.
TEST_F(Init, TheKeyGoesToTheProfileItStartedWith) {
  struct Case {
    std::string name;
    // The commands in before run ahead of init, those in during while it waits for the server.
    // Creating q also makes it current, so the second case switches back to p for init to start
    // there.
    std::vector<std::vector<std::string>> before, during;
    std::string refusal;  // "" when the key is saved into "p"
  } cases[] = {
      {"a profile created", {}, {{"profile", "create", "q", "--url", "https://q:1"}}, ""},
      {"a profile switched to",
       {{"profile", "create", "q", "--url", "https://q:1"}, {"profile", "switch", "p"}},
       {{"profile", "switch", "q"}},
       ""},
      {"the profile deleted",
       {},
       {{"profile", "create", "q", "--url", "https://q:1"}, {"profile", "delete", "p", "--force"}},
       "profile \"p\" no longer exists"},
      {"the profile pointed at another server",
       {},
       {{"profile", "update", "p", "--url", "https://elsewhere:1"}},
       "profile \"p\" now points at https://elsewhere:1, not https://p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so each drops the previous file and starts with p as its sole
    // profile.
    std::filesystem::remove_all(home / "config.toml");
    ASSERT_EQ(Run({"profile", "create", "p", "--url", "https://p:1"}, "").status, 0);
    for (const auto& args : c.before) ASSERT_EQ(Run(args, "").status, 0) << args[1];
    // The delay of 3000 ms is the window in which the commands of during have to finish.
    standin::StandIn server({.scenario = R"({"methods": {"velmora.v1.UserService/InitializeSystem":
                                            {"times": 1, "delay_ms": 3000}}})"});
    ASSERT_TRUE(server.ok()) << server.error();
    ProcessResult r;
    // The thread writes r, so nothing may read it before the join.
    std::thread init([&] { r = Run({"init"}, server.url("http")); });
    // A recorded request shows that init is past choosing its profile, so the changes below come
    // too late to affect that choice. The result is kept and asserted after the join, because
    // returning here would destroy a running thread.
    const bool asked = WaitUntil([&] { return !server.Records().empty(); });
    for (const auto& args : c.during) {
      // Expected rather than asserted for the same reason: init is still running.
      auto d = Run(args, "");
      EXPECT_EQ(d.status, 0) << d.err;
    }
    init.join();
    ASSERT_TRUE(asked);
    // The key is printed whether or not it can be saved, so both outcomes are checked against it.
    const std::string key = KeyIn(r.out);
    ASSERT_TRUE(key.starts_with("vx_")) << r.out << r.err;
    const std::string cfg = Config();
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      auto at = cfg.find("[profiles.p]");
      ASSERT_NE(at, std::string::npos) << cfg;
      EXPECT_EQ(cfg.find("api_key = \"" + key + "\""), cfg.find("api_key", at)) << cfg;
      // The first and the last match are the same, so the file holds one key in all and no other
      // profile received a copy.
      EXPECT_EQ(cfg.find("api_key"), cfg.rfind("api_key")) << cfg;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: " + c.refusal +
                           ": the root API key was not saved; keep the root API key printed "
                           "above, the server shows it only once\n");
      // Searched for in the whole file, so the key may not have landed in q either, which is
      // current once p is deleted.
      EXPECT_EQ(cfg.find(key), std::string::npos) << cfg;
    }
  }
}

}  // namespace
}  // namespace velmora::testing
