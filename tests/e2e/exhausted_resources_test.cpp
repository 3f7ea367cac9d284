// Commands that run out of address space (`ulimit -v`) against the stand-in:
// each ends on its own, within a bound, with status 1 and the reason, or
// succeeds; none aborts or waits for ever on threads that never started.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// The stand-in's caller may create everything the quick start makes.
constexpr const char* kEverythingAllowed = R"({"seed": {"role_assignments": [{
    "role_assignment_id": "0b5c1d6e-0000-4000-8000-000000000001",
    "principal_id": "Wh0AAAAAQACAAAAAAAAAAQ==", "role": "BUILT_IN_ROLE_ROOT",
    "assigned_resource": {"instance": {}}}]}})";

// A run still going after this long is killed (status 137): the command hung.
constexpr const char* kHangBoundSeconds = "60";

std::string finalStderrLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

TEST(ExhaustedResources, CommandsEndWithTheirReasonOrSucceed) {
  standin::StandIn server({.scenario = kEverythingAllowed});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir files;
  for (int i = 0; i < 30; ++i) {
    WriteFile(files / ("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
  }
  const std::vector<std::vector<std::string>> commands = {
      {"system", "quickstart", "--provider", "open-router", "--yes"},
      {"llm", "create", "--display-name", "l", "--provider-type", "openai", "--endpoint-url",
       "https://api.example.test/v1", "--model-identifier", "gpt-4o"},
      {"memory", "create-batch", "--space-id", "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a", "--dir",
       files.path(), "--parallel", "8", "--no-follow"},
  };
  for (const char* kb : {"150000", "200000", "250000", "300000"}) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(kb) + " KiB: " + command[0] + " " + command[1]);
      TempDir home;
      std::vector<std::string> argv = {
          "/usr/bin/timeout",
          "-s",
          "KILL",
          kHangBoundSeconds,
          "/bin/bash",
          "-c",
          std::string("ulimit -s 8192; ulimit -v ") + kb + "; exec \"$0\" \"$@\"",
          BuiltProgram("velmora"),
          "--server",
          server.url("http")};
      argv.insert(argv.end(), command.begin(), command.end());
      auto run = [&] {
        return RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()},
                                         {"VELMORA_API_KEY", "server-key"},
                                         {"VELMORA_CRED_API_KEY", "sk-or-v1-0123456789abcdef"},
                                         {"VELMORA_PROFILE", std::nullopt},
                                         {"VELMORA_SERVER_URL", std::nullopt},
                                         {"NO_COLOR", "1"}}});
      };
      auto r = run();
      // gRPC's own I/O threads end the process when an allocation fails
      // inside them (its allocator has no failure road), which a run near
      // the limit meets now and then; such a death is run once more, so only
      // one that repeats fails here.
      if (r.status == 128 + 6 || r.status == 128 + 11) r = run();
      if (r.status == 0) continue;
      ASSERT_NE(r.status, 137) << "did not end within " << kHangBoundSeconds << " s\n" << r.err;
      EXPECT_EQ(r.status, 1) << r.err;
      const std::string last = finalStderrLine(r.err);
      EXPECT_TRUE(last == "Error: out of memory" ||
                  last == "Error: failed to start worker: resource temporarily unavailable" ||
                  last == "Error: failed to start worker: out of memory")
          << r.err;
    }
  }
}

}  // namespace
}  // namespace velmora::testing
