// Local commands (profile, help, completion, version) end on the first
// interrupt, termination or hang-up signal as the others do: a read of the
// answer to a question, or a write into a pipe nobody drains, is broken off,
// and the command ends with its message and status 1, still on its one
// thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/spawned.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

TEST(SignalsLocal, FirstSignalEndsABlockedReadOrWrite) {
  TempDir home;
  const std::map<std::string, std::optional<std::string>> env = {
      {"VELMORA_HOME_DIR", home.path()},
      {"VELMORA_SERVER_URL", std::nullopt},
      {"VELMORA_API_KEY", std::nullopt},
      {"VELMORA_PROFILE", std::nullopt}};
  auto made = RunProcess(
      {BuiltProgram("velmora"), "profile", "create", "alpha", "--url", "http://127.0.0.1:1"},
      {.env = env});
  ASSERT_EQ(made.status, 0) << made.err;

  struct Case {
    std::vector<std::string> args;
    bool question;    // waits for an answer on standard input; else writes into a full pipe
    std::string err;  // standard error, whole
  };
  const std::string writeError = "Error: write error: interrupted\n";
  const std::vector<Case> cases = {
      {{"profile", "delete", "alpha"}, true, "Error: failed to read input: interrupted\n"},
      {{"help"}, false, writeError},
      {{"--help"}, false, writeError},
      {{"help", "memory", "create"}, false, writeError},
      {{"completion", "bash"}, false, writeError},
      {{"profile", "list"}, false, writeError},
      {{"profile", "create", "beta", "--url", "http://127.0.0.1:2"}, false, writeError},
      {{"version"}, false, writeError},
  };
  for (const auto& c : cases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      const std::string name = ::testing::PrintToString(c.args) + " " + std::to_string(sig);
      TempDir dir;
      FullPipe out;
      int answer[2] = {-1, -1};
      ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
      const int errFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const int outFd = c.question
                            ? ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)
                            : out.fds[1];
      std::vector<std::string> argv = {BuiltProgram("velmora")};
      for (const auto& a : c.args) argv.push_back(a == "beta" ? a + std::to_string(sig) : a);
      Spawned cmd(argv, {.env = env, .in = answer[0], .out = outFd, .err = errFd});
      ::close(errFd);
      if (c.question) ::close(outFd);
      ::close(answer[0]);
      ASSERT_TRUE(cmd.Started()) << name;
      // Waits on its question's answer, or on room in the pipe.
      const int call = c.question ? SYS_read : SYS_write;
      const int fd = c.question ? 0 : 1;
      ASSERT_TRUE(WaitFor([&] { return cmd.BlockedIn(call, fd) || cmd.Poll() >= 0; })) << name;
      ASSERT_LT(cmd.Poll(), 0) << name << ": " << ReadFile(dir / "err");
      EXPECT_EQ(cmd.Threads(), 1) << name;
      cmd.Signal(sig);
      const int status = cmd.Wait(milliseconds(3000));
      ::close(answer[1]);
      EXPECT_EQ(status, 1) << name << ": " << ReadFile(dir / "err");
      EXPECT_EQ(ReadFile(dir / "err"), c.err) << name;
    }
  }
  // The question was never answered: the profile is still there.
  auto list = RunProcess({BuiltProgram("velmora"), "profile", "list"}, {.env = env});
  EXPECT_NE(list.out.find("alpha"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace velmora::testing
