// The first signal ends a command wherever it lands once the handlers exist:
// at a question, in a write into a pipe nobody drains, in the start of a
// call, in a lock wait, in a read of standard input on a terminal. Signals
// the program was started with ignored stay ignored. A failed write names
// the system's reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/support/spawned.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using EnvMap = std::map<std::string, std::optional<std::string>>;

constexpr const char* kSpace = "22222222-2222-2222-2222-222222222222";
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

EnvMap LocalEnv(const std::string& home) {
  return {{"VELMORA_HOME_DIR", home},
          {"VELMORA_SERVER_URL", std::nullopt},
          {"VELMORA_API_KEY", std::nullopt},
          {"VELMORA_PROFILE", std::nullopt}};
}

// Whether the profile name was made in the home.
bool MadeProfile(const std::string& home, const std::string& name) {
  return RunProcess(
             {BuiltProgram("velmora"), "profile", "create", name, "--url", "http://127.0.0.1:1"},
             {.env = LocalEnv(home)})
             .status == 0;
}

EnvMap ServerEnv(const std::string& home, const std::string& url) {
  return {{"VELMORA_HOME_DIR", home},
          {"VELMORA_SERVER_URL", url},
          {"VELMORA_API_KEY", "k"},
          {"VELMORA_PROFILE", std::nullopt},
          {"VELMORA_CLI_SKIP_CONNECT_PROBE", std::nullopt}};
}

// A ListMemories reply whose JSON rendering is over 400 KB.
std::string BigListScenario() {
  std::string memories;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) memories += ",";
    memories += R"({"content_type": "text/plain", "original_content_ref": ")" +
                std::string(4100, static_cast<char>('a' + i % 26)) + R"("})";
  }
  return R"({"methods": {"velmora.v1.MemoryService/ListMemories": {"reply": {"memories": [)" +
         memories + "]}}}}";
}

std::string SignalMask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return line.substr(field.size());
  }
  return "";
}

bool MaskHas(const std::string& mask, int sig) {
  return (std::strtoull(mask.c_str(), nullptr, 16) >> (sig - 1)) & 1ULL;
}

// A way a run of a swept command may end on its signal.
struct Ending {
  int status;
  std::string out;  // "-": not compared
  std::string err;  // "~x": ends with x
};
// One command signalled again and again, the signal swept over the first
// 30 ms after its start, several runs at a time.
struct Sweep {
  std::string name;
  std::vector<std::string> args;
  EnvMap env;
  enum Io { kQuestion, kFullPipe, kFile } io;
  // The command's own endings; the signal's default action, when the signal
  // came before the handlers, is one too (nothing printed then).
  std::vector<Ending> endings;
};

bool Matches(const Ending& e, int status, const std::string& out, const std::string& err) {
  const bool errOk =
      e.err.starts_with("~") ? err.ends_with(e.err.substr(1)) && !err.empty() : err == e.err;
  return status == e.status && errOk && (e.out == "-" || out == e.out);
}

// Runs the sweep and returns a line for each run that ended otherwise.
std::vector<std::string> RunSweep(const Sweep& s, int runs) {
  constexpr int kAtOnce = 8;
  constexpr auto kSpan = std::chrono::microseconds(30000);
  constexpr auto kLimit = milliseconds(5000);
  std::vector<std::string> wrong;
  struct Run {
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<FullPipe> out;
    int answer = -1;  // the write end of the question's standard input
    std::unique_ptr<Spawned> cmd;
    Clock::time_point due;
    int sig = 0;
    std::chrono::microseconds delay{};
  };
  for (int first = 0; first < runs; first += kAtOnce) {
    std::vector<Run> batch;
    for (int i = first; i < std::min(runs, first + kAtOnce); ++i) {
      Run r;
      r.dir = std::make_unique<TempDir>();
      r.sig = kSignals[i % 3];
      r.delay = kSpan * i / runs;
      int in[2] = {-1, -1};
      if (::pipe2(in, O_CLOEXEC) != 0) return {"pipe failed"};
      const int err = ::open((*r.dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      int out = -1;
      if (s.io == Sweep::kFullPipe) {
        r.out = std::make_unique<FullPipe>();
        out = r.out->fds[1];
      } else {
        out = ::open((*r.dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      }
      std::vector<std::string> argv = {BuiltProgram("velmora")};
      argv.insert(argv.end(), s.args.begin(), s.args.end());
      r.cmd = std::make_unique<Spawned>(
          argv, Spawned::Options{.env = s.env, .in = in[0], .out = out, .err = err});
      r.due = Clock::now() + r.delay;
      ::close(in[0]);
      ::close(err);
      if (s.io != Sweep::kFullPipe) ::close(out);
      r.answer = in[1];
      batch.push_back(std::move(r));
    }
    // Each run gets its signal at its own moment.
    std::vector<Run*> waiting;
    for (auto& r : batch) waiting.push_back(&r);
    std::sort(waiting.begin(), waiting.end(), [](Run* a, Run* b) { return a->due < b->due; });
    for (Run* r : waiting) {
      std::this_thread::sleep_until(r->due);
      r->cmd->Signal(r->sig);
    }
    for (auto& r : batch) {
      const int status = r.cmd->Wait(kLimit);
      ::close(r.answer);
      const std::string err = ReadFile(*r.dir / "err");
      const std::string out = s.io == Sweep::kFullPipe ? "" : ReadFile(*r.dir / "out");
      bool own = false;
      for (const Ending& e : s.endings) own = own || Matches(e, status, out, err);
      const bool byDefault = status == 128 + r.sig && err.empty();
      if (!own && !byDefault) {
        std::ostringstream line;
        line << s.name << ": signal " << r.sig << " at " << r.delay.count() << " us: status "
             << status << (status < 0 ? " (still running after 5 s)" : "") << ", err "
             << ::testing::PrintToString(err);
        wrong.push_back(line.str());
      }
    }
  }
  return wrong;
}

// Swept over the first milliseconds, each run ends on its one signal: a
// local command at its question or in its first write into a full pipe, and
// API commands in the start of their call.
TEST(SignalsWindows, FirstSignalEndsTheCommandWhereverItLands) {
  TempDir home;
  ASSERT_TRUE(MadeProfile(home.path(), "alpha"));
  standin::StandIn server({.scenario = R"({"methods": {
      "velmora.v1.MemoryService/RetrieveMemory": {"delay_ms": 20000},
      "velmora.v1.MemoryService/ListMemories": {"delay_ms": 20000}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir apiHome;
  const EnvMap api = ServerEnv(apiHome.path(), server.url("http"));
  const std::vector<Sweep> sweeps = {
      {"profile delete at its question",
       {"profile", "delete", "alpha"},
       LocalEnv(home.path()),
       Sweep::kQuestion,
       {{1, "-", "Error: failed to read input: interrupted\n"},
        // Another run holds the profile file's lock.
        {1, "-", "~.lock: interrupted\n"}}},
      {"help into a full pipe",
       {"help", "system", "install"},
       LocalEnv(home.path()),
       Sweep::kFullPipe,
       {{1, "", "Error: write error: interrupted\n"}}},
      {"memory retrieve",
       {"memory", "retrieve", "q", "--space-id", kSpace, "--format", "json"},
       api,
       Sweep::kFile,
       {{0, "\nReceived interrupt signal, cancelling request...\nSearch cancelled by user\n", ""}}},
      {"memory list",
       {"memory", "list", "--space-id", kSpace},
       api,
       Sweep::kFile,
       {{1, "", "Error: failed to list memories: interrupted\n"},
        {1, "", "Failed to establish connection to " + server.url("http") + ": interrupted\n"}}},
  };
  for (const auto& s : sweeps) {
    const auto wrong = RunSweep(s, 120);
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  }
  // No question was ever answered.
  auto list =
      RunProcess({BuiltProgram("velmora"), "profile", "list"}, {.env = LocalEnv(home.path())});
  EXPECT_NE(list.out.find("alpha"), std::string::npos) << list.out;
}

// An API command blocked writing its output into a pipe nobody reads ends on
// the first signal, though the reader would drain it later: a rendered
// list, and a memory's content streamed out as it arrives.
TEST(SignalsWindows, BlockedOutputOfAnAPICommandEndsOnTheFirstSignal) {
  constexpr const char* kBig = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
  standin::StandIn server({.scenario = BigListScenario(),
                           .extraArgs = {"--synth-memory", std::string(kBig) + ":2621440"}});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::vector<std::vector<std::string>> commands = {
      {"memory", "list", "--space-id", kSpace, "-f", "json"},
      {"memory", "get", kBig},
  };
  for (const auto& args : commands) {
    for (int sig : kSignals) {
      SCOPED_TRACE(::testing::PrintToString(args));
      TempDir home, dir;
      int out[2] = {-1, -1};
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      std::vector<std::string> argv = {BuiltProgram("velmora")};
      argv.insert(argv.end(), args.begin(), args.end());
      Spawned cmd(argv,
                  {.env = ServerEnv(home.path(), server.url("http")), .out = out[1], .err = err});
      ::close(out[1]);
      ::close(err);
      ASSERT_TRUE(cmd.Started());
      // memory get writes on a thread of its own while it receives.
      ASSERT_TRUE(WaitFor([&] { return cmd.AnyThreadBlockedIn(SYS_write, 1) || cmd.Poll() >= 0; }))
          << sig;
      ASSERT_LT(cmd.Poll(), 0) << sig << ": " << ReadFile(dir / "err");
      cmd.Signal(sig);
      const auto start = Clock::now();
      const int status = cmd.Wait(milliseconds(3000));
      const auto took = Clock::now() - start;
      // The reader drains the pipe now: it holds what went in before the
      // signal, no more than the pipe takes (memory get widens it to a frame).
      const int capacity = ::fcntl(out[0], F_GETPIPE_SZ);
      std::string got;
      char buf[65536];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
      ::close(out[0]);
      EXPECT_EQ(status, 1) << sig << ": " << ReadFile(dir / "err");
      EXPECT_EQ(ReadFile(dir / "err"), "Error: write error: interrupted\n") << sig;
      EXPECT_LT(took, milliseconds(2000)) << sig;
      EXPECT_LE(got.size(), static_cast<size_t>(std::max(capacity, 300000))) << sig;
    }
  }
}

// Under nohup, or as a script's background job (SIGINT ignored), the
// ignored signal does not cancel an upload, and the program leaves it
// ignored; the signals it did not inherit ignored still end it.
TEST(SignalsWindows, SignalsIgnoredAtStartStayIgnored) {
  standin::StandIn server({.scenario = R"({"methods": {
      "velmora.v1.MemoryService/CreateMemory": {"delay_ms": 1500}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string program = BuiltProgram("velmora");
  struct Case {
    std::string name;
    std::vector<std::string> prefix;  // what starts velmora with the signal ignored
    int ignored;
  };
  const std::vector<Case> cases = {
      {"nohup", {"/usr/bin/nohup"}, SIGHUP},
      {"background job", {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""}, SIGINT},
  };
  for (const auto& c : cases) {
    for (bool ends : {false, true}) {
      const std::string name = c.name + (ends ? " then SIGTERM" : "");
      TempDir home, dir;
      const int outFd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      const int errFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      std::vector<std::string> argv = c.prefix;
      argv.insert(argv.end(),
                  {program, "memory", "create", "--space-id", kSpace, "--content", name});
      const size_t calls = server.Records().size();
      Spawned cmd(argv,
                  {.env = ServerEnv(home.path(), server.url("http")), .out = outFd, .err = errFd});
      ::close(outFd);
      ::close(errFd);
      ASSERT_TRUE(cmd.Started()) << name;
      ASSERT_TRUE(WaitFor([&] { return server.Records().size() > calls || cmd.Poll() >= 0; }))
          << name;
      ASSERT_LT(cmd.Poll(), 0) << name << ": " << ReadFile(dir / "err");
      ASSERT_TRUE(MaskHas(SignalMask(cmd.Pid(), "SigIgn:"), c.ignored)) << name;
      EXPECT_FALSE(cmd.Catches(c.ignored)) << name;
      EXPECT_TRUE(cmd.Catches(SIGTERM)) << name;
      cmd.Signal(c.ignored);
      if (ends) {
        std::this_thread::sleep_for(milliseconds(100));
        cmd.Signal(SIGTERM);
        EXPECT_EQ(cmd.Wait(milliseconds(3000)), 1) << name;
        EXPECT_TRUE(ReadFile(dir / "err").starts_with("Error: ")) << name;
      } else {
        EXPECT_EQ(cmd.Wait(milliseconds(10000)), 0) << name << ": " << ReadFile(dir / "err");
        EXPECT_EQ(ReadFile(dir / "err"), "") << name;
        EXPECT_NE(ReadFile(dir / "out").find("Memory created"), std::string::npos)
            << name << ": " << ReadFile(dir / "out");
      }
    }
  }
}

// A lifecycle command waiting for the lock another run holds ends on the
// signal at once, not when its wait runs out.
TEST(SignalsWindows, LockWaitEndsOnTheSignal) {
  TempDir home;
  ASSERT_TRUE(MadeProfile(home.path(), "alpha"));
  ASSERT_EQ(::mkdir((home / "locks").c_str(), 0700), 0);
  const std::string lock = home / "locks/alpha.lock";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (int sig : kSignals) {
    TempDir dir;
    const int outFd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int errFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Spawned cmd({BuiltProgram("velmora"), "system", "stop"},
                {.env = LocalEnv(home.path()), .out = outFd, .err = errFd});
    ::close(outFd);
    ::close(errFd);
    ASSERT_TRUE(cmd.Started());
    // It has tried the lock once and waits, in a poll, to try again.
    ASSERT_TRUE(WaitFor([&] {
      std::ifstream in("/proc/" + std::to_string(cmd.Pid()) + "/syscall");
      long nr = -1;
      return cmd.Catches(sig) && (in >> nr) && (nr == SYS_poll || nr == SYS_ppoll);
    })) << sig;
    ASSERT_LT(cmd.Poll(), 0) << sig << ": " << ReadFile(dir / "err");
    cmd.Signal(sig);
    const auto start = Clock::now();
    EXPECT_EQ(cmd.Wait(milliseconds(5000)), 1) << sig;
    EXPECT_LT(Clock::now() - start, milliseconds(2000)) << sig;
    EXPECT_EQ(ReadFile(dir / "err"), "Error: failed to acquire lock " + lock + ": interrupted\n")
        << sig;
  }
  ::close(held);
}

// Ctrl-C while `memory create` waits on a terminal for its content ends it
// as interrupted, not as input that was empty.
TEST(SignalsWindows, CtrlCWhileStandardInputIsReadOnATerminal) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    std::vector<std::string> args;
    bool pipedInput;  // standard input a pipe nobody writes to, else the terminal
    std::string said, notSaid;
  };
  const Case cases[] = {
      {{"memory", "create", "--space-id", kSpace},
       false,
       "Error: error reading from stdin: interrupted",
       "no content provided"},
      // On a terminal it refuses at once: the input is a producer that has
      // not written yet, as in `slow | velmora ocr`.
      {{"ocr"}, true, "Error: failed to read stdin: interrupted", "no input provided"},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string tty = ::ptsname(master);
    int in[2] = {-1, -1};
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    TempDir home;
    std::vector<std::string> argv = {BuiltProgram("velmora")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Spawned cmd(argv, {.env = ServerEnv(home.path(), server.url("http")),
                       .in = c.pipedInput ? in[0] : -1,
                       .tty = tty});
    ::close(in[0]);
    ASSERT_TRUE(cmd.Started()) << name;
    ASSERT_TRUE(WaitFor([&] { return cmd.BlockedIn(SYS_read, 0) || cmd.Poll() >= 0; })) << name;
    ASSERT_LT(cmd.Poll(), 0) << name;
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    EXPECT_EQ(cmd.Wait(milliseconds(5000)), 1) << name;
    ::close(in[1]);
    std::string screen;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) screen.append(buf, n);
    ::close(master);
    EXPECT_NE(screen.find(c.said), std::string::npos) << name << ": " << screen;
    EXPECT_EQ(screen.find(c.notSaid), std::string::npos) << name << ": " << screen;
  }
}

// A read of standard input that fails names the system's reason.
TEST(SignalsWindows, FailedReadOfStandardInputNamesTheReason) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir home;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"memory", "create", "--space-id", kSpace},
       "Error: error reading from stdin: is a directory\n"},
      {{"ocr"}, "Error: failed to read stdin: is a directory\n"},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$VELMORA_HOME_DIR\"",
                                     BuiltProgram("velmora")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, {.env = ServerEnv(home.path(), server.url("http"))});
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, want) << args[0];
  }
}

// A write that fails names the system's reason, whatever the output's size:
// a full device, and a reader gone while SIGPIPE is ignored (as CI runners
// start programs).
TEST(SignalsWindows, FailedWriteNamesTheReason) {
  standin::StandIn server({.scenario = BigListScenario()});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir home;
  const std::vector<std::vector<std::string>> commands = {
      {"--help"},
      {"help", "memory", "create"},
      {"completion", "bash"},
      {"memory", "list", "--space-id", kSpace, "-f", "json"},
  };
  const EnvMap env = ServerEnv(home.path(), server.url("http"));
  for (const auto& args : commands) {
    const std::string name = ::testing::PrintToString(args);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                     BuiltProgram("velmora")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto full = RunProcess(argv, {.env = env});
    EXPECT_EQ(full.status, 1) << name;
    EXPECT_EQ(full.err, "Error: write error: no space left on device\n") << name;

    // The reader has gone before the first write.
    TempDir dir;
    int out[2] = {-1, -1};
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    const int errFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    argv[2] = "trap '' PIPE; exec \"$0\" \"$@\"";
    Spawned cmd(argv, {.env = env, .out = out[1], .err = errFd});
    ::close(out[1]);
    ::close(errFd);
    ASSERT_TRUE(cmd.Started()) << name;
    EXPECT_EQ(cmd.Wait(milliseconds(10000)), 1) << name;
    EXPECT_EQ(ReadFile(dir / "err"), "Error: write error: broken pipe\n") << name;
  }
}

}  // namespace
}  // namespace velmora::testing
