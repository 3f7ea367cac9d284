// `velmora system quickstart` up to its dry run, as a user runs it.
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
  for (const char* v : {"VELMORA_PROFILE", "VELMORA_SERVER_URL", "VELMORA_API_KEY",
                        "VELMORA_CRED_API_KEY", "NO_COLOR"}) {
    env.try_emplace(v, std::nullopt);
  }
  return RunProcess(args, {.env = env});
}

TEST(QuickstartDryRun, PlansWithoutContactingAnything) {
  TempDir home;
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string key = "sk-proj-e2eSecretKey";
  auto r = Velmora(home,
                   {"--server", server.url("http"), "system", "quickstart", "--provider", "openai",
                    "--dry-run", "--output", "json"},
                   {{"VELMORA_CRED_API_KEY", key}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\"dryRun\":true,\"serverUrl\":\"" + server.url("http") +
                                "\",\"plan\":{\"provider\":\"OPENAI\",\"spaceName\":\"My first "
                                "space\",\"withSpace\":true},\"steps\":[{\"kind\":\"embedder\""))
      << r.out;
  EXPECT_EQ(r.out.find(key), std::string::npos);
  EXPECT_TRUE(server.Records().empty());
  EXPECT_FALSE(PathExists(home / "quickstart"));

  // The table form, through a pipe: the wide layout and no colour codes.
  auto t = Velmora(home, {"--server", server.url("http"), "system", "quickstart", "--provider",
                          "cohere", "--dry-run"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with("Quickstart plan\nServer: " + server.url("http") +
                                "\nProvider: Cohere\n\n  Resource   Configuration"))
      << t.out;
  EXPECT_EQ(t.out.find('\x1b'), std::string::npos);
  EXPECT_NE(t.out.find("Not offered by this provider"), std::string::npos);
  EXPECT_TRUE(server.Records().empty());
}

TEST(QuickstartDryRun, RefusalsPrintUsageAndExitOne) {
  TempDir home;
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--no-space", "--space-name", "x"},
       "Error: --space-name and --no-space cannot be combined\n"},
      {{"--output", "yaml"}, "Error: --output must be table or json\n"},
      {{"--dry-run"},
       "Error: provide a provider key with --cred-api-key-file, --cred-api-key -, or "
       "VELMORA_CRED_API_KEY; interactive key input requires a terminal\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"system", "quickstart"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Velmora(home, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Usage:\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(PathExists(home / "quickstart"));
}

}  // namespace
}  // namespace velmora::testing
