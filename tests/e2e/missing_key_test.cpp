// Without an API key a command that needs one says so and sends nothing;
// `system version` asks the server without a key.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kMemoryID = "11111111-2222-3333-4444-555555555555";
// Compared for exact equality, so the closing newline counts. LastLine keeps that newline for the
// same reason.
constexpr const char* kNoKey =
    "Error: the current profile \"default\" has no API key: add one with 'velmora profile update "
    "default --api-key <key>', create a new profile with 'velmora profile create <name> --url "
    "<url> --api-key <key>', or pass --api-key / set VELMORA_API_KEY\n";

// Returns the final line with its newline, so output printed before the error doesn't matter. A
// closing newline is stepped over before searching backwards: for "a\nb\n", end drops from 4 to 3,
// the search from index 2 finds the newline at 1, and "b\n" is returned. Text with no earlier
// newline comes back whole.
std::string LastLine(const std::string& text) {
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  size_t at = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(at == std::string::npos ? 0 : at + 1);
}

TEST(MissingKey, CommandsThatNeedAKeySayItAndSendNothing) {
  standin::StandIn server({.extraArgs = {"--synth-memory", std::string(kMemoryID) + ":64"}});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir files;
  WriteFile(files / "page.png", "png bytes");
  // Each case needs at least two words, because the loop builds its label from args[0] and
  // args[1].
  const std::vector<std::vector<std::string>> cases = {
      {"memory", "get", kMemoryID},
      {"memory", "retrieve", "q", "--space-id", kSpace},
      {"memory", "retrieve", "q", "--space-id", kSpace, "--format", "json"},
      {"ocr", "--file", files / "page.png"},
      {"system", "health"},
      {"system", "purge-jobs", "--older-than", "72h"},
      {"user", "onboard", "--email", "pat@example.com"},
      {"service-identity", "onboard", "-n", "indexer", "--grant",
       std::string("read-space:exact:space:") + kSpace},
  };
  for (const auto& args : cases) {
    const std::string name = args[0] + " " + args[1];
    MemoryRun run{.server = server.url("http")};
    // The explicit nullopt entry keeps Run's try_emplace from filling in "test-key".
    auto r = run.Run(args, "", {{"VELMORA_API_KEY", std::nullopt}});
    EXPECT_EQ(r.status, 1) << name << ": " << r.err;
    EXPECT_EQ(LastLine(r.err), kNoKey) << name;
    EXPECT_EQ(r.out, "") << name;
  }
  EXPECT_EQ(server.Records().size(), 0u);
}

TEST(MissingKey, VersionAsksTheServerWithoutAKey) {
  standin::StandIn server({.serverVersion = "1.4.0"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  auto r = run.Run({"system", "version"}, "", {{"VELMORA_API_KEY", std::nullopt}});
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = CallsOf(server, "GetServerInfo");
  // Fatal on a mismatch, since calls[0] is indexed next.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0]["metadata"].contains("x-api-key")) << calls[0].dump();

  // With no override, Run supplies "test-key".
  auto keyed = run.Run({"system", "version"});
  EXPECT_EQ(keyed.status, 0) << keyed.err;
  calls = CallsOf(server, "GetServerInfo");
  // Records accumulate across both runs, so the keyed call is the second entry.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["metadata"]["x-api-key"], nlohmann::json::array({"test-key"}));
}

}  // namespace
}  // namespace velmora::testing
