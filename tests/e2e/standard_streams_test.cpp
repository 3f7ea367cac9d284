// The standard streams at their limits: every command that reads standard
// input ends when it was closed at start (no library takes its number first),
// and every command that ends with a status of its own still says output that
// never arrived and fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// Runs velmora with args in a shell that closes the descriptor redirection
// names ("<&-") or points it elsewhere (">/dev/full") first.
ProcessResult RunRedirected(const MemoryRun& run, const std::string& redirection,
                            const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection,
                                   BuiltProgram("velmora")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", run.home.path()},
                                   {"VELMORA_SERVER_URL", run.server},
                                   {"VELMORA_API_KEY", "test-key"},
                                   {"VELMORA_PROFILE", std::nullopt},
                                   {"VELMORA_ENROLLMENT_TOKEN", std::nullopt}},
                           .limit = std::chrono::seconds(30)});
}

// Every road that reads standard input, with standard input closed, ends by
// itself exactly as it does with standard input on /dev/null: the same
// output, error and status, and the same requests to the server (none). (The
// RPC runtime's start-up used to take descriptor 0 for an eventfd, and each
// of these waited on it for ever; later a write-only descriptor 0 made each
// read fail with "bad file descriptor".)
TEST(StandardStreams, ClosedStandardInputReadsAsAnEmptyOne) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  ASSERT_EQ(run.Run({"profile", "create", "zz", "--url", run.server}).status, 0);
  const std::vector<std::vector<std::string>> roads = {
      {"memory", "create", "--space-id", kSpace},
      {"ocr", "--file", "-"},
      {"profile", "delete", "zz"},
      {"memory", "delete", "11111111-2222-3333-4444-555555555555"},
      {"user", "enroll", "--token", "-"},
      {"system", "quickstart", "--provider", "openai", "--cred-api-key", "-", "--yes"},
  };
  for (const auto& args : roads) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto started = std::chrono::steady_clock::now();
    auto closed = RunRedirected(run, "<&-", args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    auto empty = RunRedirected(run, "</dev/null", args);
    EXPECT_EQ(closed.status, 1) << closed.err;
    EXPECT_EQ(closed.status, empty.status);
    EXPECT_EQ(closed.out, empty.out);
    EXPECT_EQ(closed.err, empty.err);
  }
  EXPECT_EQ(server.Records().size(), 0u);
  // The profile the question was about is still there.
  EXPECT_NE(run.Run({"profile", "list"}).out.find("zz"), std::string::npos);
}

// Every command that ends with a status of its own (cli::ExitWith) and wrote
// to a standard output that cannot take it: the write error is said after the
// command's own line, and the status is 1 whatever status the command asked
// for.
TEST(StandardStreams, LostOutputFailsCommandsThatChooseTheirStatus) {
  MemoryRun run{.server = "http://127.0.0.1:1"};
  const std::string tarball = run.home / "velmora-linux-amd64.tar.gz";
  WriteFile(tarball, "not read by a plan");
  struct Case {
    std::vector<std::string> args;
    int status;        // with standard output on a file
    std::string line;  // the command's own line on standard error
  };
  const std::vector<Case> cases = {
      {{"memory", "create", "--chunking-help"}, 0, ""},
      {{"memory", "create-batch", "--chunking-help"}, 0, ""},
      {{"space", "create", "--chunking-help"}, 0, ""},
      {{"upgrade", "--local-cli-tarball", tarball, "--check"}, 1, ""},
      {{"upgrade", "--local-cli-tarball", tarball, "--dry-run"}, 3, ""},
      {{"upgrade", "--local-cli-tarball", tarball},
       4,
       "Error: upgrade requires confirmation but not in interactive terminal. Use --yes flag for "
       "automated upgrades.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto written = RunRedirected(run, ">" + run.home / "out", c.args);
    EXPECT_EQ(written.status, c.status) << written.err;
    EXPECT_EQ(written.err, c.line);
    EXPECT_FALSE(ReadFile(run.home / "out").empty());
    auto full = RunRedirected(run, ">/dev/full", c.args);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, c.line + "Error: write error: no space left on device\n");
  }
}

}  // namespace
}  // namespace velmora::testing
