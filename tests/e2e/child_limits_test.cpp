// The tests' own waits for the programs they start end at a limit: a child
// that hangs, or a descendant that keeps its output open, is killed with its
// process group and fails the test rather than holding the run for ever.
#include <errno.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run.h"

extern char** environ;

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(ChildLimits, RunProcessKillsWhatOutlivesTheLimit) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string script;  // writes the pid that must not survive to "pid"
  };
  const Case cases[] = {
      {"a child that never ends", "echo $$ >\"$0/pid\"; exec sleep 60"},
      {"a descendant that holds the output", "sleep 60 & echo $! >\"$0/pid\"; exit 0"},
  };
  for (const auto& c : cases) {
    ProcessResult r;
    const auto start = Clock::now();
    EXPECT_NONFATAL_FAILURE(
        r = RunProcess({"/bin/sh", "-c", c.script, dir.path()}, {.limit = milliseconds(300)}),
        "killed");
    EXPECT_LT(Clock::now() - start, milliseconds(5000)) << c.name;
    const pid_t left = std::atoi(ReadFile(dir / "pid").c_str());
    ASSERT_GT(left, 0) << c.name;
    EXPECT_TRUE(WaitUntil([&] { return Gone(left); }, milliseconds(5000))) << c.name;
  }
  // One that ends in time is reported as before.
  auto quick = RunProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
                          {.limit = milliseconds(20000)});
  EXPECT_EQ(quick.status, 3);
  EXPECT_EQ(quick.out, "out\n");
  EXPECT_EQ(quick.err, "err\n");
}

TEST(ChildLimits, ReapChildGivesTheStatusOrKillsAtTheLimit) {
  struct Case {
    std::vector<std::string> argv;
    int status;  // -1: still running at the limit
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"/bin/sleep", "60"}, -1},
  };
  for (const auto& c : cases) {
    std::vector<char*> args;
    auto argv = c.argv;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
    int status = 0;
    if (c.status < 0) {
      EXPECT_NONFATAL_FAILURE(status = ReapChild(pid, "the sleeper", milliseconds(200)),
                              "the sleeper");
    } else {
      status = ReapChild(pid, argv[0], milliseconds(20000));
    }
    EXPECT_EQ(status, c.status) << argv.back();
    EXPECT_TRUE(Gone(pid)) << argv.back();
  }
}

}  // namespace
}  // namespace velmora::testing
