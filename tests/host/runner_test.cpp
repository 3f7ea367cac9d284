#include "host/runner.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_env.h"
#include "base/interrupt.h"
#include "fakes/recording_logger.h"
#include "host/host_test_util.h"
#include "host/process.h"
#include "net/context.h"
#include "support/run.h"

namespace velmora::host {
namespace {

using testutil::HostEcho;
using testutil::LinkHelper;
using testutil::ScopedEnv;

// The context of the runs that nothing ends.
const net::Context kNoCancel;

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(FormatCommandTest, QuotesOnlyArgumentsThatNeedIt) {
  struct Case {
    std::string arg;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain-arg", "plain-arg"},
      {"--opt=value,x:y/z", "--opt=value,x:y/z"},
      {"a b", R"("a b")"},
      {"x\ty", R"("x\ty")"},
      {"new\nline", R"("new\nline")"},
      {"quo\"te", R"("quo\"te")"},
      {"it's", R"("it's")"},
      {"back\\slash", R"("back\\slash")"},
      {"$HOME", R"("$HOME")"},
      {"`id`", R"("`id`")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatCommand("docker", {"run", c.arg}), "docker run " + c.shown) << c.arg;
  }
  EXPECT_EQ(formatCommand("/opt/my tools/x", {}), "/opt/my tools/x");
}

// A child's environment is the process's without the program's secret
// variables; every other variable reaches it.
TEST(SpawnProcessTest, ChildEnvironmentHoldsNoSecretVariable) {
  ScopedEnv env;
  for (std::string_view name : base::kSecretVariables) env.Set(std::string(name), "secret-value");
  env.Set("VELMORA_SERVER_URL", "http://kept.invalid");
  env.Set("GHCR_USER", "kept-user");
  auto pipe = MakePipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  auto child = SpawnProcess("/usr/bin/env", {"env"}, {.out = pipe->write.get()});
  ASSERT_TRUE(child) << child.error().message();
  pipe->write.Close();
  const std::string out = velmora::testing::DrainPipe(pipe->read.get(), "env's output");
  EXPECT_EQ(velmora::testing::ReapChild(static_cast<pid_t>(child->pid()), "env"), 0);
  EXPECT_EQ(out.find("secret-value"), std::string::npos) << out;
  EXPECT_NE(out.find("\nVELMORA_SERVER_URL=http://kept.invalid\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nGHCR_USER=kept-user\n"), std::string::npos) << out;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkHelper(bin_.path(), "host_echo");
    LinkHelper(bin_.path(), "tool");
    env_.Set("PATH", bin_.path());
  }

  velmora::testing::TempDir bin_;
  ScopedEnv env_;
  fakes::RecordingLogger log_;
};

TEST_F(RunnerTest, CombinedOutputKeepsBothStreamsAndWrapsTheExitStatus) {
  CombinedOutput r = RunCommand(kNoCancel, &log_, "host_echo", {"both", "1"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "command failed: exit status 1");
  EXPECT_EQ(ExitCode(r.status.error()), 1);
  EXPECT_EQ(SortedLines(r.output), (std::vector<std::string>{"err-1", "err-2", "out-1", "out-2"}));
  // Lines of one stream keep their order.
  EXPECT_LT(r.output.find("out-1"), r.output.find("out-2"));
  EXPECT_LT(r.output.find("err-1"), r.output.find("err-2"));

  std::vector<std::string> debug = log_.Of("debug");
  ASSERT_FALSE(debug.empty());
  // RunCommand names the program by the path the lookup found.
  EXPECT_EQ(debug[0], "Running: " + bin_.path() + "/host_echo both 1");
  std::vector<std::string> echoed(debug.begin() + 1, debug.end());
  std::sort(echoed.begin(), echoed.end());
  EXPECT_EQ(echoed, (std::vector<std::string>{"[host_echo] err-1", "[host_echo] err-2",
                                              "[host_echo] out-1", "[host_echo] out-2"}));
}

TEST_F(RunnerTest, SuccessfulRunHasNoErrorAndNeedsNoLogger) {
  CombinedOutput r = RunCommand(kNoCancel, nullptr, "tool", {"x y", "z"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "tool\nx y\nz\n");
}

TEST_F(RunnerTest, LinesLoseCarriageReturnsAndALastLineCounts) {
  CombinedOutput r = RunCommand(kNoCancel, nullptr, "host_echo", {"crlf"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.output, "a\nb\nlast\n");
}

TEST_F(RunnerTest, OverlongLineEndsCaptureButTheProgramStillFinishes) {
  CombinedOutput fits = RunCommand(kNoCancel, nullptr, "host_echo", {"long", "65536"});
  ASSERT_TRUE(fits.status);
  EXPECT_EQ(fits.output, std::string(65536, 'x') + "\nafter\n");

  // The line after the long one is dropped with it; the run still returns.
  CombinedOutput cut = RunCommand(kNoCancel, nullptr, "host_echo", {"long", "3000000"});
  ASSERT_TRUE(cut.status);
  EXPECT_EQ(cut.output, "");
}

TEST_F(RunnerTest, SplitOutputKeepsStreamsApartAndLogsOnlyStandardError) {
  SplitOutput r = RunCommandSplitOutput(kNoCancel, &log_, "host_echo", {"stderr-only"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "problem 1\nproblem 2\n");
  EXPECT_EQ(log_.Of("debug"),
            (std::vector<std::string>{"Running: host_echo stderr-only", "[host_echo] problem 1",
                                      "[host_echo] problem 2"}));

  SplitOutput failed = RunCommandSplitOutput(kNoCancel, nullptr, "host_echo", {"both", "2"});
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().message(), "command failed: exit status 2");
  EXPECT_EQ(failed.stdout_text, "out-1\nout-2\n");
  EXPECT_EQ(failed.stderr_text, "err-1\nerr-2\n");
}

TEST_F(RunnerTest, QuietDiscardsOutputAndReturnsTheErrorUnwrapped) {
  EXPECT_TRUE(RunCommandQuiet(kNoCancel, &log_, "host_echo", {"both", "0"}));
  Status failed = RunCommandQuiet(kNoCancel, &log_, "host_echo", {"both", "4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 4");
  EXPECT_EQ(ExitCode(failed.error()), 4);
  EXPECT_EQ(log_.Of("debug"),
            (std::vector<std::string>{"Running: host_echo both 0", "Running: host_echo both 4"}));
}

TEST_F(RunnerTest, SignalKilledChildIsAFailure) {
  struct Case {
    int sig;
    std::string text;
  };
  for (const Case& c : {Case{SIGKILL, "signal: killed"}, Case{SIGTERM, "signal: terminated"}}) {
    CombinedOutput r =
        RunCommand(kNoCancel, nullptr, "host_echo", {"raise", std::to_string(c.sig)});
    ASSERT_FALSE(r.status) << c.text;
    EXPECT_EQ(r.status.error().message(), "command failed: " + c.text);
    EXPECT_EQ(ExitCode(r.status.error()), -1);

    Status quiet =
        RunCommandQuiet(kNoCancel, nullptr, "host_echo", {"raise", std::to_string(c.sig)});
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().message(), c.text);
  }
}

// A program starts with default signal handling, but an interrupt,
// termination or hang-up signal this process was started with ignored
// (nohup, a script's background job) stays ignored in it.
TEST_F(RunnerTest, ChildKeepsOnlyTheInterruptSignalsIgnoredAtStart) {
  struct sigaction hup {
  }, pipe{}, ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &ign, &hup), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &pipe), 0);
  SplitOutput r =
      RunCommandSplitOutput(kNoCancel, nullptr, "/bin/grep", {"^SigIgn:", "/proc/self/status"});
  sigaction(SIGHUP, &hup, nullptr);
  sigaction(SIGPIPE, &pipe, nullptr);
  ASSERT_TRUE(r.status) << r.status.error().message();
  std::istringstream line(r.stdout_text);
  std::string field, mask;
  line >> field >> mask;
  const unsigned long long bits = std::stoull(mask, nullptr, 16);
  EXPECT_TRUE((bits >> (SIGHUP - 1)) & 1) << r.stdout_text;
  EXPECT_FALSE((bits >> (SIGPIPE - 1)) & 1) << r.stdout_text;
  EXPECT_FALSE((bits >> (SIGINT - 1)) & 1) << r.stdout_text;
}

// The process has gone, or is a zombie nobody has reaped yet.
bool processEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) == "Z";
}

// A run ends with its caller's context, not the process's: a context the
// test cancels keeps a program from starting at all, and ends one that runs
// together with what it started, while the process's own cancellation and
// interrupt mark stay untouched.
TEST_F(RunnerTest, TheCallersContextEndsTheRun) {
  velmora::testing::TempDir dir;
  const std::string marker = dir / "ran";
  const std::vector<std::string> touch = {"-c", ": >" + marker};
  auto [cancelled, cancel] = net::Context().WithCancel();
  cancel();
  const std::string notStarted = "failed to start command: /bin/sh: interrupted";
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string err;
  } cases[] = {
      {"combined", [&] { return RunCommand(cancelled, &log_, "/bin/sh", touch).status; },
       notStarted},
      {"quiet", [&] { return RunCommandQuiet(cancelled, &log_, "/bin/sh", touch); },
       "/bin/sh: interrupted"},
      {"split", [&] { return RunCommandSplitOutput(cancelled, &log_, "/bin/sh", touch).status; },
       notStarted},
      {"stdin",
       [&] { return RunCommandWithStdin(cancelled, &log_, "input", "/bin/sh", touch).status; },
       notStarted},
  };
  for (const auto& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err) << c.name;
  }
  EXPECT_FALSE(velmora::testing::PathExists(marker));

  // Cancelled while it runs: the shell and the program it started in the
  // background end with their group at the first signal.
  auto [running, stop] = net::Context().WithCancel();
  const std::string pids = dir / "pids";
  std::thread canceller([&, stop = stop] {
    for (int i = 0; i < 2000; ++i) {
      if (velmora::testing::PathExists(pids) && velmora::testing::ReadFile(pids).ends_with("\n"))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  });
  auto start = std::chrono::steady_clock::now();
  CombinedOutput r =
      RunCommand(running, nullptr, "/bin/sh",
                 {"-c", "PATH=/usr/bin:/bin sleep 30 & echo $$ $! >" + pids + "; wait"});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "command failed: interrupted");
  EXPECT_LT(took, std::chrono::seconds(5));  // ended by SIGTERM, not after the grace period
  std::istringstream ids(velmora::testing::ReadFile(pids));
  for (pid_t pid; ids >> pid;) {
    bool ended = false;
    for (int i = 0; i < 200 && !(ended = processEnded(pid)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << pid;
  }
  EXPECT_FALSE(net::ProcessContext().Done());
  EXPECT_FALSE(base::Interrupted());
}

TEST_F(RunnerTest, MissingProgramFailsToStartWithEmptyOutput) {
  CombinedOutput r = RunCommand(kNoCancel, &log_, "no-such-program", {"a"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "failed to start command: exec: \"no-such-program\": executable file not found in "
            "$PATH");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(log_.Of("debug"), (std::vector<std::string>{"Running: no-such-program a"}));
  EXPECT_FALSE(ExitCode(r.status.error()).has_value());

  Status quiet = RunCommandQuiet(kNoCancel, nullptr, "no-such-program", {});
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(),
            "exec: \"no-such-program\": executable file not found in $PATH");
}

TEST_F(RunnerTest, CommandExistsFollowsTheSearchPath) {
  EXPECT_TRUE(CommandExists("tool"));
  EXPECT_FALSE(CommandExists("no-such-program"));
  EXPECT_TRUE(CommandExists(HostEcho()));    // a name with a directory part is looked at directly
  EXPECT_FALSE(CommandExists(bin_.path()));  // a directory is no program
  // A relative search-path entry never supplies a program.
  env_.Set("PATH", ".");
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(bin_.path());
  EXPECT_FALSE(CommandExists("tool"));
  std::filesystem::current_path(cwd);
}

TEST_F(RunnerTest, StdinReachesTheProgramAndNeverTheLog) {
  const std::string secret = "hunter2-registry-password";
  CombinedOutput fed = RunCommandWithStdin(kNoCancel, nullptr, secret + "\n", "host_echo", {"tee"});
  ASSERT_TRUE(fed.status) << fed.status.error().message();
  EXPECT_EQ(fed.output, secret + "\n" + secret + "\n");

  // A program that never reads its input still finishes.
  CombinedOutput r = RunCommandWithStdin(kNoCancel, &log_, secret, "tool",
                                         {"login", "-u", "ann", "--password-stdin"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  std::vector<std::string> lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "debug: Running: tool login -u ann --password-stdin");
  for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// A program that reads its input while writing a copy to both output streams
// blocks as soon as any one pipe is left unserviced. 50 MB through each pipe is
// far beyond any pipe buffer.
TEST_F(RunnerTest, LargeInputAndOutputOnAllThreePipesDoNotDeadlock) {
  constexpr std::size_t kLine = 100;
  constexpr std::size_t kLines = 50 * 1024 * 1024 / kLine;
  std::string input;
  input.reserve(kLine * kLines);
  for (std::size_t i = 0; i < kLines; ++i) {
    std::string line = std::to_string(i);
    line.resize(kLine - 1, '.');
    input += line;
    input += '\n';
  }

  auto done = std::make_shared<std::promise<CombinedOutput>>();
  std::future<CombinedOutput> result = done->get_future();
  std::thread([done, &input] {
    done->set_value(RunCommandWithStdin(kNoCancel, nullptr, input, "host_echo", {"tee"}));
  }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the runner did not return within a minute";
    std::_Exit(1);  // the stuck thread still refers to this frame
  }
  CombinedOutput r = result.get();
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_EQ(r.output.size(), 2 * input.size());
  // Whole lines only, each input line twice: the same line count and the same
  // order-independent sum of line hashes.
  auto digest = [](const std::string& text) {
    std::size_t count = 0, sum = 0;
    for (std::size_t start = 0; start < text.size(); ++count) {
      std::size_t nl = text.find('\n', start);
      sum += std::hash<std::string_view>{}(std::string_view(text).substr(start, nl - start));
      start = nl + 1;
    }
    return std::pair(count, sum);
  };
  auto [in_lines, in_sum] = digest(input);
  auto [out_lines, out_sum] = digest(r.output);
  EXPECT_EQ(out_lines, 2 * in_lines);
  EXPECT_EQ(out_sum, 2 * in_sum);
}

// A child that asks on the terminal (sudo's password prompt) gets the
// terminal while it runs, though it leads a process group of its own; a
// child stopped for reading from the background would hang the command.
TEST(RunCommandTest, ChildReadsTheTerminalThisProcessHolds) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto out = RunCommand(kNoCancel, nullptr, "/bin/sh",
                          {"-c", "read answer </dev/tty; echo got:$answer"});
    std::string line = (out.status ? "ok " : "failed ") + out.output + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    ::_exit(out.status ? 0 : 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::write(master, "yes\n", 4), 4);
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("got:") != std::string::npos &&
        seen.find('\n', seen.find("got:")) != std::string::npos)
      break;
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  ::close(master);
  EXPECT_NE(seen.find("ok got:yes"), std::string::npos) << seen;
}

// A second signal taken by one thread while another starts a child: the
// child's group was reserved before it started, so the kill waits for it
// and reaches the child instead of leaving it behind. In a forked process,
// which the kill leaves for dead; it exits 0 when the child died of SIGKILL.
TEST(ChildGroupTracking, ASecondSignalReachesAChildBeingStarted) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::atomic<bool> reserved{false};
    std::optional<Process> child;
    std::thread starter([&] {
      base::InterruptHold hold;
      const int slot = base::ReserveChildGroup();
      reserved = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      auto started = SpawnProcess("/bin/sleep", {"sleep", "5"}, ChildStdio{}, true);
      if (!started) ::_exit(2);
      base::ConfirmChildGroup(slot, static_cast<int>(started->pid()));
      child.emplace(std::move(*started));
    });
    while (!reserved) std::this_thread::yield();
    base::KillChildGroups();
    starter.join();
    int sig = 0;
    (void)child->Wait(&sig);
    ::_exit(sig == SIGKILL ? 0 : 1);
  }
  EXPECT_EQ(velmora::testing::ReapChild(pid, "the forked process"), 0);
}

// A second signal while a child's start is held up (its group reserved,
// the signals held off the starting thread) ends the process within the
// bound the reserved slots are waited for, not when the start comes back,
// and kills the groups of the children that run. The process starts one
// child and then a run whose start it holds for 3 s; it reports the first
// child's group and then that the held run begins.
TEST(ChildGroupTracking, ASecondSignalWhileAStartIsHeldEndsWithinTheBound) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::setenv("VELMORA_TEST_START_HOLD_MS", "3000", 1);
    if (!net::InstallSignalCancellation()) ::_exit(2);
    std::optional<Process> child;
    {
      base::InterruptHold hold;
      const int slot = base::ReserveChildGroup();
      auto started = SpawnProcess("/bin/sleep", {"sleep", "30"}, ChildStdio{}, true);
      if (!started) ::_exit(3);
      base::ConfirmChildGroup(slot, static_cast<int>(started->pid()));
      child.emplace(std::move(*started));
    }
    const pid_t running = static_cast<pid_t>(child->pid());
    if (::write(report[1], &running, sizeof running) != sizeof running) ::_exit(4);
    (void)RunCommand(net::ProcessContext(), nullptr, "/bin/true", {});
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t running = -1;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(report[0], &running, sizeof running), static_cast<ssize_t>(sizeof running));
  ::close(report[0]);
  // Well inside the held start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(velmora::testing::ReapChild(pid, "the process with a held start"), 128 + SIGTERM);
  const auto took = std::chrono::steady_clock::now() - second;
  // The bound the reserved slots are waited for is 250 ms.
  EXPECT_LT(took, std::chrono::milliseconds(250 + 500));
  // The running child went with it: gone, or a zombie its new parent has
  // not reaped yet.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    std::ifstream stat("/proc/" + std::to_string(running) + "/stat");
    std::string line;
    const auto close = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
    ended = line.empty() ||
            (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) ::kill(-running, SIGKILL);
  EXPECT_TRUE(ended) << "the running child outlived the process";
}

}  // namespace
}  // namespace velmora::host
