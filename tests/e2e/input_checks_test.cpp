// What the command line and local files give is checked where it comes in:
// deep JSON, text that JSON cannot hold, unreadable credential files,
// addresses, local names in text output, and value completion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/memory_test_util.h"
#include "e2e/models_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kLLM = "11111111-2222-3333-4444-555555555555";

// An object holding arrays nested `depth` deep: small enough for one
// command-line word at 65,000 levels.
std::string DeepJSON(int depth) {
  return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Every JSON a flag or a file gives is refused with a message when it nests
// too deep, at once, without a crash.
TEST(InputChecks, DeepJSONFromFlagsAndFiles) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  const std::string deep = DeepJSON(65000);
  WriteFile(run.home / "deep.json", deep);
  const std::string file = "@" + run.home / "deep.json";
  const std::vector<std::string> llm = {"llm",
                                        "create",
                                        "--display-name",
                                        "l",
                                        "--provider-type",
                                        "openai",
                                        "--endpoint-url",
                                        "https://api.example.test/v1",
                                        "--model-identifier",
                                        "m"};
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"llm", "update", kLLM, "--client-config", deep},
       "invalid client-config JSON: JSON nesting exceeds 512 levels"},
      {{"decision-model", "create", "--display-name", "d", "--provider", "seno", "--endpoint-url",
        "http://localhost:8700", "--model", "m", "--configuration", deep},
       "--configuration must be a JSON object: JSON nesting exceeds 512 levels"},
      {{"memory", "create", "--space-id", kSpace, "--content", "x", "--metadata", deep},
       "JSON nesting exceeds 512 levels"},
      {{"memory", "retrieve", "q", "--space-id", kSpace, "--post-processor-args", file},
       "error parsing post-processor args JSON: JSON nesting exceeds 512 levels"},
  };
  Case create{llm, "invalid client-config JSON: JSON nesting exceeds 512 levels"};
  create.args.insert(create.args.end(), {"--client-config", deep});
  cases.push_back(create);
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run.Run(c.args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error + "\n"), std::string::npos) << c.args[0] << "\n" << r.err;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.args[0];
  }
  // A shallow document still goes through.
  Case ok{llm, ""};
  ok.args.insert(ok.args.end(), {"--client-config", DeepJSON(20)});
  auto r = run.Run(ok.args);
  EXPECT_EQ(r.status, 0) << r.err;
}

// A quick-start plan is kept as JSON: a space name that is not UTF-8 is
// refused before anything is planned or saved.
TEST(InputChecks, QuickstartSpaceNameMustBeUTF8) {
  ModelRun run;
  auto bad = run.Run(
      {"system", "quickstart", "--provider", "openai", "--dry-run", "--space-name", "Docs\xff"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.ends_with("Error: --space-name must be valid UTF-8\n")) << bad.err;
  EXPECT_FALSE(PathExists(run.home / "quickstart"));
  auto good = run.Run({"system", "quickstart", "--provider", "openai", "--dry-run", "--space-name",
                       "Docs \xc3\xa9t\xc3\xa9"});
  EXPECT_EQ(good.status, 0) << good.err;
}

// A credential file that cannot be read names the system's reason.
TEST(InputChecks, CredentialFileReadErrorIsTheSystemsReason) {
  ModelRun run;
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  const std::string want = "Error: failed to read credential: is a directory\n";
  auto e = run.Run({"embedder", "create", "--display-name", "e", "--provider-type", "openai",
                    "--endpoint-url", "https://api.example.test", "--model-identifier", "m",
                    "--dimensionality", "8", "--cred-api-key-file", dir.path()});
  EXPECT_EQ(e.status, 1);
  EXPECT_TRUE(e.err.ends_with(want)) << e.err;
  auto u = run.Run({"user", "enroll", "--token-file", dir.path()}, "",
                   {{"VELMORA_API_KEY", std::nullopt}, {"VELMORA_ENROLLMENT_TOKEN", std::nullopt}});
  EXPECT_EQ(u.status, 1);
  EXPECT_TRUE(u.err.ends_with(want)) << u.err;
}

// A profile file that cannot be parsed is named on the road that finds no
// server, as on the roads that connect.
TEST(InputChecks, SystemVersionNamesAnUnreadableProfileFile) {
  TempDir home;
  WriteFile(home / "config.toml", "current_profile = \n");
  auto r = RunProcess({BuiltProgram("velmora"), "system", "version"},
                      {.env = {{"VELMORA_HOME_DIR", home.path()},
                               {"VELMORA_SERVER_URL", std::nullopt},
                               {"VELMORA_API_KEY", std::nullopt},
                               {"VELMORA_PROFILE", std::nullopt}}});
  EXPECT_EQ(r.status, 1);
  const std::string warning = "Warning: ignoring profile file " + home / "config.toml" +
                              ": failed to parse " + home / "config.toml" + " at line 1";
  EXPECT_TRUE(r.err.starts_with(warning)) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("\nError: no server configured: run 'velmora system install' to set "
                      "up a local install, point at one with 'velmora profile create "
                      "<name> --url <url> --api-key <key>', or use --server / "
                      "VELMORA_SERVER_URL\n"))
      << r.err;
}

// Profile names and addresses from the profile file are shown with their
// control characters escaped, one profile per line.
TEST(InputChecks, ProfileTextsAreEscaped) {
  TempDir home;
  WriteFile(home / "config.toml",
            "current_profile = \"a\\nb\"\n"
            "[profiles.\"a\\nb\"]\nserver_url = \"http://h\\rx:1\"\n"
            "[profiles.\"c\\td\"]\nserver_url = \"http://127.0.0.1:1\"\n");
  const RunOptions opts{.env = {{"VELMORA_HOME_DIR", home.path()}}};
  auto list = RunProcess({BuiltProgram("velmora"), "profile", "list"}, opts);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Available profiles:\n  * a\\nb (current)\n    c\td\n");
  auto current = RunProcess({BuiltProgram("velmora"), "profile", "current"}, opts);
  ASSERT_EQ(current.status, 0) << current.err;
  EXPECT_NE(current.out.find("Active profile: a\\nb\n"), std::string::npos) << current.out;
  EXPECT_NE(current.out.find("  Server URL:   http://h\\rx:1\n"), std::string::npos) << current.out;
}

// The profile commands read an address as the connection does and keep
// nothing the connection would refuse.
TEST(InputChecks, ProfileAddressesAreCheckedWhenStored) {
  TempDir home;
  auto velmora = [&](std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("velmora"));
    return RunProcess(args, {.env = {{"VELMORA_HOME_DIR", home.path()}}});
  };
  const std::string bad = "http://127.0.0.1:99999";
  const std::string want =
      "Error: invalid server address \"" + bad + "\": port \"99999\" is out of range (1-65535)\n";
  auto created = velmora({"profile", "create", "p", "--url", bad});
  EXPECT_EQ(created.status, 1);
  EXPECT_EQ(created.err, want);
  auto listed = velmora({"profile", "list"}).out;
  EXPECT_EQ(listed.find("    p\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("* p "), std::string::npos) << listed;

  ASSERT_EQ(velmora({"profile", "create", "p", "--url", "127.0.0.1:9090"}).status, 0);
  auto updated = velmora({"profile", "update", "p", "--url", bad});
  EXPECT_EQ(updated.status, 1);
  EXPECT_EQ(updated.err, want);
  auto shown = velmora({"profile", "current"});
  EXPECT_NE(shown.out.find("  Server URL:   https://127.0.0.1:9090\n"), std::string::npos)
      << shown.out;
  auto empty = velmora({"profile", "update", "p", "--url", "http://"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(empty.err.starts_with("Error: invalid server address \"http://\": ")) << empty.err;
}

// A scheme in capitals is that scheme: kept in lower case, never taken for a
// host; a host that still holds "://" is refused and nothing is stored.
TEST(InputChecks, ProfileAddressSchemesInAnyLetterCase) {
  TempDir home;
  auto velmora = [&](std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("velmora"));
    return RunProcess(args, {.env = {{"VELMORA_HOME_DIR", home.path()}}});
  };
  auto stored = [&] { return ReadFile(home / "config.toml"); };
  auto created = velmora({"profile", "create", "p", "--url", "HTTPS://h.test:1"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(stored().find("server_url = \"https://h.test:1\""), std::string::npos) << stored();
  auto updated = velmora({"profile", "update", "p", "--url", "Http://h.test:2/P"});
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_NE(stored().find("server_url = \"http://h.test:2/P\""), std::string::npos) << stored();

  const std::string before = stored();
  for (auto [typed, host] :
       {std::pair<std::string, std::string>{"https://HTTPS://h.test", "HTTPS://h.test"},
        {"ftp://h.test:3", "ftp://h.test:3"}}) {
    const std::string want =
        "Error: invalid server address \"" + typed + "\": host \"" + host +
        "\" holds \"://\" (an address takes one scheme, http:// or https://)\n";
    auto refused = velmora({"profile", "create", "q", "--url", typed});
    EXPECT_EQ(refused.status, 1) << typed;
    EXPECT_EQ(refused.err, want);
    auto kept = velmora({"profile", "update", "p", "--url", typed});
    EXPECT_EQ(kept.status, 1) << typed;
    EXPECT_EQ(kept.err, want);
  }
  EXPECT_EQ(stored(), before);
}

// A flag's own completion matches what is typed in its own way (here
// regardless of case); the framework offers its answer as it stands.
TEST(InputChecks, ProviderValuesCompleteWhateverTheCase) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"embedder", "create", "--provider-type", "dashscope", "--dashscope-api-dialect", "emb"},
       "EMBEDDING_NATIVE_TEXT\nEMBEDDING_NATIVE_CONTENTS\n:4\n"},
      {{"embedder", "create", "--dashscope-api-dialect=emb"},
       "--dashscope-api-dialect=EMBEDDING_NATIVE_TEXT\n"
       "--dashscope-api-dialect=EMBEDDING_NATIVE_CONTENTS\n:4\n"},
      {{"embedder", "create", "--gemini-api-backend", "GOO"}, "google-cloud\n:4\n"},
      {{"embedder", "update", "x", "--gemini-api-backend", "Dev"}, "developer\n:4\n"},
      {{"memory", "retrieve", "q", "--hnsw-iterative-scan", "s"}, "strict-order\n:4\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BuiltProgram("velmora"), "__complete"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()}}});
    EXPECT_EQ(r.out, c.want) << c.args.back();
  }
}

}  // namespace
}  // namespace velmora::testing
