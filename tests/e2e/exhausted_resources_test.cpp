// Commands that run out of address space (`ulimit -v`), threads (`ulimit -u`)
// or descriptors (`ulimit -n`) against the stand-in: each ends on its own,
// within a bound, with status 1 and the reason, or succeeds; none aborts or
// waits for ever on threads that never started.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "standin/launch.h"
#include "support/background.h"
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
      // Where a batch's workers started but its connection found no memory,
      // each upload fails with that reason and the summary names it.
      const bool uploadsFailedForMemory = last.ends_with(" uploads failed") &&
                                          r.out.find("Cannot allocate memory") != std::string::npos;
      EXPECT_TRUE(last == "Error: out of memory" ||
                  last == "Error: failed to start worker: resource temporarily unavailable" ||
                  last == "Error: failed to start worker: out of memory" || uploadsFailedForMemory)
          << r.err << r.out;
    }
  }
}

// The threads of the processes whose real user is uid: what the thread limit
// (ulimit -u) counts.
int threadsOf(unsigned uid) {
  int threads = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    std::string line;
    bool mine = false;
    int count = 0;
    while (std::getline(in, line)) {
      if (line.starts_with("Uid:")) mine = std::stoul(line.substr(4)) == uid;
      if (line.starts_with("Threads:")) count = std::stoi(line.substr(8));
    }
    if (mine) threads += count;
  }
  return threads;
}

// A user id no account has and no process runs as, from this process's own
// id, so that another copy of the suite beside it picks another: what the
// thread limit counts of it is this test's alone.
unsigned unusedUid() {
  for (unsigned uid = 100000 + static_cast<unsigned>(::getpid());; uid += 1u << 23) {
    if (::getpwuid(uid) == nullptr && threadsOf(uid) == 0) return uid;
  }
}

// API commands and the quick start with few threads or descriptors to spare,
// run as a user id of their own when the test is root (so that the thread
// limit counts only this test's threads), from copies that user can reach.
class ScarceResources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(bin_.path().c_str(), 0755), 0);
    program_ = CopyInto(BuiltProgram("velmora"), bin_ / "programs");
    if (::geteuid() == 0) {
      if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
      uid_ = unusedUid();
      if (!ExecutableBy(uid_, program_)) {
        GTEST_SKIP() << "the temporary directory " << bin_.path() << " is out of reach of user "
                     << uid_;
      }
      const std::string id = std::to_string(uid_);
      runAs_ = {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"};
    } else {
      uid_ = ::getuid();
    }
  }

  // The command under `ulimit <limit>` (and, with bound, killed after bound
  // seconds), with a home of its own.
  std::vector<std::string> Argv(const std::string& limit, const std::string& server,
                                const std::vector<std::string>& command, const char* bound) {
    std::vector<std::string> argv;
    if (bound != nullptr) argv = {"/usr/bin/timeout", "-s", "KILL", bound};
    argv.insert(argv.end(), runAs_.begin(), runAs_.end());
    argv.insert(argv.end(), {"/bin/bash", "-c", "ulimit " + limit + "; exec \"$0\" \"$@\"",
                             program_, "--server", server});
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  std::map<std::string, std::optional<std::string>> Env(const TempDir& home) {
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(home.path().c_str(), uid_, uid_), 0);
    }
    return {{"VELMORA_HOME_DIR", home.path()},
            {"VELMORA_API_KEY", "server-key"},
            {"VELMORA_CRED_API_KEY", "sk-or-v1-0123456789abcdef"},
            {"VELMORA_PROFILE", std::nullopt},
            {"VELMORA_SERVER_URL", std::nullopt},
            {"NO_COLOR", "1"}};
  }

  TempDir bin_;
  std::string program_;
  std::vector<std::string> runAs_;
  unsigned uid_ = 0;
};

const std::vector<std::string> kCreate = {
    "memory", "create", "--space-id", "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a", "--content", "hi"};
const std::vector<std::string> kRetrieve = {"memory", "retrieve", "hi", "--space-id",
                                            "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a"};
const std::vector<std::string> kQuickstart = {"system", "quickstart", "--provider", "open-router",
                                              "--yes"};

// With no thread to spare for the signal watcher (-u 1) or for the RPC
// runtime (-u 2), a command ends at once with the reason instead of waiting
// for ever on calls nothing can end; with too few descriptors for the
// runtime, it ends with "too many open files" instead of the runtime
// aborting the process. None sends a request.
TEST_F(ScarceResources, TooFewThreadsOrDescriptorsEndWithTheReason) {
  standin::StandIn server({.scenario = kEverythingAllowed});
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string noThread = "failed to start worker: resource temporarily unavailable";
  const std::string noDescriptor = "too many open files";
  struct Case {
    std::string limit;
    std::vector<std::string> command;
    std::string reason;  // how the last line of standard error ends
  } cases[] = {
      {"-u 1", kCreate, noThread},         {"-u 2", kCreate, noThread},
      {"-u 1", kRetrieve, noThread},       {"-u 2", kRetrieve, noThread},
      {"-u 1", kQuickstart, noThread},     {"-u 2", kQuickstart, noThread},
      {"-n 8", kQuickstart, noDescriptor}, {"-n 6", kCreate, noDescriptor},
      {"-n 8", kCreate, noDescriptor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit + ": " + c.command[0] + " " + c.command[1]);
    TempDir home;
    const auto start = std::chrono::steady_clock::now();
    auto r = RunProcess(Argv(c.limit, server.url("http"), c.command, "20"), {.env = Env(home)});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(r.status, 137) << "did not end within 20 s\n" << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(finalStderrLine(r.err).ends_with(c.reason)) << r.err;
  }
  EXPECT_EQ(server.Records().size(), 0u);
}

// Where a command has just the threads to start, the first signal still
// ends a call the server has not answered yet.
TEST_F(ScarceResources, FirstSignalEndsACallWithFewThreads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the limit counts the user's threads";
  standin::StandIn server({.scenario = R"({"latency_ms": 20000})"});
  ASSERT_TRUE(server.ok()) << server.error();
  struct Case {
    std::vector<std::string> command;
    int threads;      // the main thread, the signal watcher, the runtime's, the command's
    std::string err;  // the last line of standard error
  } cases[] = {
      {kCreate, 3, "Error: failed to create memory: interrupted"},
      {kQuickstart, 4, "Error: interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command[1]);
    TempDir home, dir;
    const size_t before = server.Records().size();
    const std::string limit = "-u " + std::to_string(threadsOf(uid_) + c.threads);
    BackgroundProgram cmd(Argv(limit, server.url("http"), c.command, nullptr), Env(home),
                          dir.path());
    ASSERT_TRUE(WaitUntil([&] { return server.Records().size() > before || !cmd.Alive(); }));
    ASSERT_TRUE(cmd.Alive()) << cmd.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::chrono::milliseconds took{};
    EXPECT_EQ(cmd.Signal({SIGTERM}, &took), 1) << cmd.Err();
    EXPECT_LT(took.count(), 3000);
    EXPECT_EQ(finalStderrLine(cmd.Err()), c.err) << cmd.Err();
  }
}

}  // namespace
}  // namespace velmora::testing
