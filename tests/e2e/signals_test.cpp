// The first interrupt, termination or hang-up signal ends a command at once,
// whatever it waits for (a call to a server that answers late, a child
// program); a second one ends the process. No child program outlives it.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/memory_test_util.h"
#include "e2e/support/hidden_prompt.h"
#include "e2e/support/installer_env.h"
#include "e2e/support/running.h"
#include "e2e/support/silent_host.h"
#include "e2e/support/spawned.h"
#include "standin/launch.h"
#include "support/background.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kID = "11111111-2222-3333-4444-555555555555";

std::string LastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Every family's calls, and each command with a call path of its own, end at
// the first signal while the server has not answered yet: a call to the
// server, or a request of the doctor or the release check to a host that
// never answers. A second signal ends the process at once, commands with a
// cancellation of their own (the quick start, the search) included.
TEST(Signals, FirstSignalEndsAPendingCall) {
  standin::StandIn server({.scenario = R"({"latency_ms": 20000})"});
  SilentHost silent;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir files;
  WriteFile(files / "page.png", "png bytes");
  struct Case {
    std::vector<std::string> args;
    int sig;
    std::string err;  // how the last line of standard error begins
    EnvMap env = {};
    int second = 0;     // sent right after sig: the process dies of it
    bool http = false;  // waits on the silent host rather than the server
    std::string out;    // a line standard output holds
    int status = 1;     // without a second signal
  };
  const EnvMap providerKey = {{"VELMORA_CRED_API_KEY", "sk-or-provider-key"}};
  const EnvMap noKey = {{"VELMORA_API_KEY", std::nullopt}};
  const EnvMap release = {{"VELMORA_TEST_RELEASE_SERVICE_URL", silent.URL()}};
  const std::vector<Case> cases = {
      {{"memory", "list", "--space-id", kSpace},
       SIGINT,
       "Error: failed to list memories: interrupted"},
      {{"memory", "create", "--space-id", kSpace, "--content", "hi"},
       SIGTERM,
       "Error: failed to create memory: interrupted"},
      {{"memory", "delete", kID, "-f"}, SIGINT, "Error: failed to delete memories: interrupted"},
      {{"memory", "get", kID}, SIGHUP, "Error: failed to get memory: interrupted"},
      {{"user", "get", kID}, SIGINT, "Error: failed to get user: interrupted"},
      {{"user", "onboard", "--email", "p@x.test"},
       SIGINT,
       "Error: failed to onboard human: create user: interrupted"},
      {{"user", "enroll"},
       SIGTERM,
       "Error: failed to complete user enrollment: interrupted; retry the same command",
       {{"VELMORA_API_KEY", std::nullopt}, {"VELMORA_ENROLLMENT_TOKEN", "vxe_token"}}},
      {{"apikey", "list"}, SIGINT, "Error: failed to list API keys: interrupted"},
      {{"apikey", "create"}, SIGINT, "Error: failed to create API key: interrupted"},
      {{"space", "list"}, SIGINT, "Error: failed to list spaces: interrupted"},
      {{"space", "create", "--name", "s", "--embedder-id", kID},
       SIGTERM,
       "Error: failed to create space: interrupted"},
      {{"embedder", "list"}, SIGINT, "Error: interrupted"},
      {{"llm", "list"}, SIGINT, "Error: failed to list LLMs: interrupted"},
      {{"reranker", "list"}, SIGINT, "Error: failed to list rerankers: interrupted"},
      {{"decision-model", "list"}, SIGINT, "Error: failed to list decision models: interrupted"},
      {{"access-policy", "check", "--check", "CREATE_SPACE:INSTANCE"},
       SIGINT,
       "Error: failed to check authorizations: interrupted"},
      {{"extension", "list"}, SIGINT, "Error: interrupted"},
      {{"service-identity", "list"},
       SIGINT,
       "Error: failed to list service identities: interrupted"},
      {{"system", "instance"}, SIGINT, "Error: failed to get Velmora instance: interrupted"},
      {{"system", "health"}, SIGTERM, "Error: failed to ready probe: interrupted"},
      {{"system", "purge-jobs", "--older-than", "72h"},
       SIGINT,
       "Error: failed to purge background jobs: interrupted"},
      {{"system", "version"}, SIGHUP, "Error: failed to fetch server version: interrupted"},
      {{"ocr", "--file", files / "page.png"},
       SIGTERM,
       "Error: failed to ocr document: interrupted"},
      {{"ping", "llm", kID, "--once"}, SIGINT, "Error: failed to ping: interrupted"},
      {{"init"}, SIGINT, "Error: failed to initialize system: interrupted", noKey},
      {{"doctor", "llm", silent.URL() + "/v1/chat/completions", "--timeout", "60s"},
       SIGINT,
       "Error: interrupted",
       {},
       0,
       true},
      {{"doctor", "embedder", silent.URL() + "/v1/embeddings", "--timeout", "60s"},
       SIGHUP,
       "Error: interrupted",
       {},
       0,
       true},
      // The upgrade's status 1 means an update was found: a failed check is 2.
      {{"upgrade", "--check"},
       SIGTERM,
       "Error: failed to check for updates: interrupted",
       release,
       0,
       true,
       "",
       2},
      {{"upgrade", "--yes"},
       SIGINT,
       "Error: failed to check for updates: interrupted",
       release,
       0,
       true,
       "",
       2},
      {{"system", "upgrade"},
       SIGHUP,
       "Error: failed to check CLI version: interrupted",
       release,
       0,
       true},
      {{"system", "quickstart", "--provider", "open-router", "--yes"},
       SIGTERM,
       "Error: interrupted",
       providerKey,
       0,
       false,
       "Quickstart interrupted\n"},
      {{"system", "quickstart", "--provider", "open-router", "--yes"},
       SIGINT,
       "",
       providerKey,
       SIGTERM},
      {{"memory", "retrieve", "q", "--space-id", kSpace}, SIGINT, "", {}, SIGTERM},
      {{"memory", "retrieve", "q", "--space-id", kSpace}, SIGHUP, "", {}, SIGINT},
  };
  for (const auto& c : cases) {
    const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + " " +
                             std::to_string(c.sig) + "," + std::to_string(c.second);
    MemoryRun run{.server = server.url("http")};
    TempDir dir;
    EnvMap env = {{"VELMORA_HOME_DIR", run.home.path()},
                  {"VELMORA_SERVER_URL", run.server},
                  {"VELMORA_API_KEY", "test-key"},
                  {"VELMORA_PROFILE", std::nullopt}};
    for (const auto& [k, v] : c.env) env[k] = v;
    const size_t before = server.Records().size();
    const int accepted = silent.Accepted();
    Running cmd(c.args, env, dir.path());
    ASSERT_TRUE(WaitUntil([&] {
      return (c.http ? silent.Accepted() > accepted : server.Records().size() > before) ||
             !cmd.Alive();
    })) << name;
    ASSERT_TRUE(cmd.Alive()) << name << ": " << cmd.Err();
    std::this_thread::sleep_for(milliseconds(200));
    milliseconds took{};
    std::vector<int> sigs = {c.sig};
    if (c.second != 0) sigs.push_back(c.second);
    // The kernel may hand the two over in either order, to one thread or to
    // two at once: the process dies of whichever its handler saw second.
    const int status = cmd.Signal(sigs, &took);
    if (c.second != 0) {
      EXPECT_TRUE(status == 128 + c.sig || status == 128 + c.second) << name << ": " << status;
    } else {
      EXPECT_EQ(status, c.status) << name << ": " << cmd.Err();
    }
    EXPECT_LT(took.count(), 3000) << name;
    if (c.second == 0) {
      EXPECT_TRUE(LastLine(cmd.Err()).starts_with(c.err)) << name << ": " << cmd.Err();
    }
    if (!c.out.empty()) {
      EXPECT_NE(cmd.Out().find(c.out), std::string::npos) << name << cmd.Out();
    }
  }
}

// A signal while the content of `memory get` streams ends the download the
// same way as one during the record's call.
TEST(Signals, FirstSignalEndsAPendingContentStream) {
  standin::StandIn server(
      {.scenario =
           R"({"methods": {"velmora.v1.MemoryService/GetMemoryContent": {"delay_ms": 20000}}})",
       .extraArgs = {"--synth-memory", std::string(kID) + ":64"}});
  ASSERT_TRUE(server.ok()) << server.error();
  for (int sig : {SIGINT, SIGTERM}) {
    MemoryRun run{.server = server.url("http")};
    TempDir dir;
    const EnvMap env = {{"VELMORA_HOME_DIR", run.home.path()},
                        {"VELMORA_SERVER_URL", run.server},
                        {"VELMORA_API_KEY", "test-key"},
                        {"VELMORA_PROFILE", std::nullopt}};
    const size_t before = CallsOf(server, "GetMemoryContent").size();
    Running cmd({"memory", "get", kID}, env, dir.path());
    ASSERT_TRUE(WaitUntil([&] {
      return CallsOf(server, "GetMemoryContent").size() > before || !cmd.Alive();
    })) << sig;
    ASSERT_TRUE(cmd.Alive()) << sig << ": " << cmd.Err();
    std::this_thread::sleep_for(milliseconds(200));
    milliseconds took{};
    EXPECT_EQ(cmd.Signal({sig}, &took), 1) << sig << ": " << cmd.Err();
    EXPECT_LT(took.count(), 3000) << sig;
    EXPECT_EQ(LastLine(cmd.Err()), "Error: failed to get memory: interrupted") << cmd.Err();
    EXPECT_EQ(cmd.Out(), "") << sig;
  }
}

// `ping --once` waits for the provider's whole wait and 30 s beyond it (60 s
// when that wait is unbounded), so a reply sent at the provider's limit is
// read; the server sees the call's deadline.
TEST(Signals, PingOnceWaitsPastTheProviderLimit) {
  standin::StandIn server({.scenario = R"({"methods": {"velmora.v1.PingService/PingOnce":
      {"reply": {"ok": true, "http_status": 200}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    std::vector<std::string> flags;
    int64_t limit_ms;
  };
  const std::vector<Case> cases = {
      {{}, 35000},  // the flag's default of 5 s
      {{"--timeout", "1s"}, 31000},
      {{"--timeout", "30s"}, 60000},
      {{"--timeout", "45s"}, 75000},
      {{"--timeout", "0"}, 60000},
  };
  for (const auto& c : cases) {
    MemoryRun run{.server = server.url("http")};
    std::vector<std::string> args = {"ping", "llm", kID, "--once"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const size_t before = CallsOf(server, "PingOnce").size();
    auto r = run.Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto calls = CallsOf(server, "PingOnce");
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    ASSERT_TRUE(call.contains("deadline_ms")) << call.dump();
    EXPECT_GT(call["deadline_ms"].get<int64_t>(), c.limit_ms - 5000) << c.limit_ms;
    // The timeout header keeps three significant digits and rounds up, so a
    // limit a moment short of 31 s goes out as 31.1 s.
    EXPECT_LE(call["deadline_ms"].get<int64_t>(), c.limit_ms + c.limit_ms / 100) << c.limit_ms;
  }
}

// A step's child program ends with the command: its group gets SIGTERM at
// the first signal, the plan stops with that step failed, and nothing the
// child started is left running; a second signal ends the process at once.
class SignalsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    rest = FreePort();
    do grpc = FreePort();
    while (grpc == rest);
  }
  void TearDown() override { StopFakeStandIns(fake.path()); }
  std::vector<std::string> Handsfree() {
    return {"system",         "install",
            "--handsfree",    "--skip-verify",
            "--tls-disabled", "--checkmark-logger",
            "--rest-port",    std::to_string(rest),
            "--grpc-port",    std::to_string(grpc),
            "--profile-name", "alpha",
            "--db-password",  "0123456789abcd"};
  }
  EnvMap Env() { return InstallerEnv(home.path(), fake.path()); }
  // What the command of session sid left running: the fake docker's compose
  // run (its arguments name the install directory) and the sleep it waits in.
  std::vector<std::string> Leftovers(pid_t sid) {
    auto left = SessionProcesses(sid, home.path());
    for (auto& p : SessionProcesses(sid, "sleep 19.37")) left.push_back(p);
    return left;
  }

  TempDir home, fake;
  int rest = 0, grpc = 0;
};

TEST_F(SignalsInstall, SignalEndsTheRunningStep) {
  struct Case {
    std::vector<std::string> args;  // empty: the install
    std::vector<int> sigs;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, {SIGINT}, 1},
      {{}, {SIGTERM}, 1},
      {{}, {SIGINT, SIGTERM}, -1},  // -1: ended by the second of them
      {{"system", "start"}, {SIGINT}, 1},
  };
  for (const auto& c : cases) {
    const std::string name = (c.args.empty() ? "install" : c.args[1]) + " " +
                             std::to_string(c.sigs.size()) + "x" + std::to_string(c.sigs[0]);
    if (!c.args.empty()) {
      // An installation to start: installed, then stopped.
      WriteFile(fake / "state", "");
      TempDir quick;
      Running install(Handsfree(), Env(), quick.path());
      ASSERT_TRUE(WaitUntil([&] { return !install.Alive(); }, milliseconds(60000)));
      Running stop({"system", "stop"}, Env(), quick.path());
      ASSERT_TRUE(WaitUntil([&] { return !stop.Alive(); }, milliseconds(60000)));
    }
    WriteFile(fake / "state", "compose_up_delay=19.37\n");
    TempDir dir;
    Running cmd(c.args.empty() ? Handsfree() : c.args, Env(), dir.path());
    ASSERT_TRUE(WaitUntil([&] {
      return !SessionProcesses(cmd.Session(), "sleep 19.37").empty() || !cmd.Alive();
    })) << name;
    ASSERT_TRUE(cmd.Alive()) << name << ": " << cmd.Out() << cmd.Err();
    milliseconds took{};
    const int status = cmd.Signal(c.sigs, &took);
    if (c.status == -1) {
      EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << name << ": " << status;
    } else {
      EXPECT_EQ(status, c.status) << name << ": " << cmd.Out() << cmd.Err();
    }
    EXPECT_LT(took.count(), 3000) << name;
    std::vector<std::string> left;
    EXPECT_TRUE(WaitUntil(
        [&] {
          left = Leftovers(cmd.Session());
          return left.empty();
        },
        milliseconds(2000)))
        << name << ": " << ::testing::PrintToString(left);
    if (c.status == 1) {
      EXPECT_EQ(LastLine(cmd.Err()), "Error: compose up failed: command failed: interrupted")
          << name << ": " << cmd.Out() << cmd.Err();
    }
  }
}

// A second signal while a step's program is being started (each start held
// up 3 s, its group reserved and the signals held off the thread that
// starts it) ends the install within the bound the end waits for reserved
// groups, not when the start comes back, and nothing is left running.
TEST_F(SignalsInstall, ASecondSignalWhileAStartIsHeldEndsWithinTheBound) {
  EnvMap env = Env();
  env["VELMORA_TEST_START_HOLD_MS"] = "3000";
  std::vector<std::string> args = Handsfree();
  args.push_back("--debug");
  TempDir dir;
  Running cmd(args, env, dir.path());
  // "Running:" is logged as a start begins.
  ASSERT_TRUE(WaitUntil([&] {
    return (cmd.Out() + cmd.Err()).find("Running: ") != std::string::npos || !cmd.Alive();
  }));
  ASSERT_TRUE(cmd.Alive()) << cmd.Out() << cmd.Err();
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(::kill(cmd.Session(), SIGTERM), 0);
  std::this_thread::sleep_for(milliseconds(100));
  const auto second = steady_clock::now();
  ASSERT_EQ(::kill(cmd.Session(), SIGTERM), 0);
  const int status = cmd.Wait(milliseconds(10000));
  const auto took = steady_clock::now() - second;
  EXPECT_EQ(status, 128 + SIGTERM) << cmd.Out() << cmd.Err();
  EXPECT_LT(took, milliseconds(250 + 500));
  std::vector<std::string> left;
  EXPECT_TRUE(WaitUntil(
      [&] {
        left = SessionProcesses(cmd.Session());
        return left.empty();
      },
      milliseconds(2000)))
      << ::testing::PrintToString(left);
}

// Ctrl-C at a hidden prompt ends the prompt and the command, with the echo
// back on; the program never goes on reading what the user types next.
TEST(Signals, InterruptEndsAHiddenPrompt) {
  int master = -1, slave = -1;
  char name[256] = {0};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  TempDir home;
  // A session of its own with the terminal as its controlling one, so that
  // the terminal's Ctrl-C reaches it.
  Spawned cmd(HiddenPromptCommand(), {.env = HiddenPromptEnv(home.path()), .tty = name});
  ASSERT_TRUE(cmd.Started());

  std::string shown;
  auto readFor = [&](milliseconds limit, const std::string& until) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end && (until.empty() || shown.find(until) == std::string::npos)) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<size_t>(n));
      }
    }
  };
  auto echoOff = [&] {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) == 0;
  };
  readFor(milliseconds(20000), "Enter API key: ");
  ASSERT_NE(shown.find("Enter API key: "), std::string::npos) << shown;
  ASSERT_TRUE(WaitUntil(echoOff));
  ASSERT_EQ(write(master, "\x03", 1), 1);
  int status = cmd.Wait(milliseconds(3000));
  const bool ended = status >= 0;
  if (!ended) {
    // What it would take next is shown: the fault this guards against.
    (void)!write(master, "typed-after\n", 12);
    cmd.Signal(SIGKILL);
    status = cmd.Wait(milliseconds(3000));
  }
  readFor(milliseconds(300), "");
  EXPECT_TRUE(ended) << shown;
  EXPECT_EQ(status, 1);
  EXPECT_NE(shown.find("Error: failed to read credential: interrupted\r\n"), std::string::npos)
      << shown;
  EXPECT_FALSE(echoOff());
  close(master);
  close(slave);
}

}  // namespace
}  // namespace velmora::testing
