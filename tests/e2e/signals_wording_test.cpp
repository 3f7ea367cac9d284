// What a run that was stopped writes about the work it broke off: a batch
// upload signalled while the screen runs logs every broken-off file as
// interrupted, and one stopped by a worker that could not start logs that
// reason; never the call layer's "CANCELLED".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/memory_test_util.h"
#include "e2e/support/spawned.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The last field of a log line.
std::string Detail(const std::string& line) {
  auto tab = line.rfind('\t');
  return tab == std::string::npos ? line : line.substr(tab + 1);
}

// The calls of method the stand-in has recorded; a line it is still writing
// is not counted.
size_t CallsTo(const standin::StandIn& server, const std::string& method) {
  size_t n = 0;
  for (const auto& r : server.Records()) {
    if (r.is_object() && r.value("method", "").ends_with("/" + method)) ++n;
  }
  return n;
}

TEST(SignalsWording, ABatchUploadSignalledWhileItsCallsWaitLogsThemInterrupted) {
  standin::StandIn server({.scenario = R"({"methods": {"velmora.v1.MemoryService/BatchCreateMemory":
                                            {"delay_ms": 20000}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir files;
  for (int i = 0; i < 6; ++i) {
    WriteFile(files / ("file" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir home, dir;
    const std::string log = dir / "upload.log";
    const int errFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const size_t calls = CallsTo(server, "BatchCreateMemory");
    Spawned cmd({BuiltProgram("velmora"), "memory", "create-batch", "--space-id", kSpace, "--dir",
                 files.path(), "--log-file", log, "--no-follow"},
                {.env = {{"VELMORA_HOME_DIR", home.path()},
                         {"VELMORA_SERVER_URL", server.url("http")},
                         {"VELMORA_API_KEY", "test-key"},
                         {"VELMORA_PROFILE", std::nullopt}},
                 .err = errFd});
    ::close(errFd);
    ASSERT_TRUE(WaitFor([&] {
      return CallsTo(server, "BatchCreateMemory") > calls || cmd.Poll() >= 0;
    })) << sig;
    ASSERT_LT(cmd.Poll(), 0) << sig << ": " << ReadFile(dir / "err");
    cmd.Signal(sig);
    EXPECT_EQ(cmd.Wait(milliseconds(5000)), 1) << sig << ": " << ReadFile(dir / "err");
    EXPECT_EQ(ReadFile(dir / "err"), "Error: operation cancelled by user\n") << sig;
    const auto lines = LogLines(log);
    EXPECT_FALSE(lines.empty()) << sig;
    for (const auto& l : lines) {
      EXPECT_NE(l.find("\tFAILED\t"), std::string::npos) << sig << ": " << l;
      EXPECT_EQ(Detail(l), "failed to create memories: interrupted") << sig << ": " << l;
    }
  }
}

// In a small address space some upload workers cannot start; the calls of
// those that did are broken off by the stop, and their files carry the
// stop's reason, the one the command ends with. Where the limit lies that
// lets a few workers start depends on the build, so the limit grows until
// a run stops with calls in flight.
TEST(SignalsWording, FilesBrokenOffByAWorkerThatCannotStartCarryItsReason) {
  TempDir files;
  for (int i = 0; i < 200; ++i) {
    WriteFile(files / ("file" + std::to_string(100 + i) + ".txt"), "content " + std::to_string(i));
  }
  bool stoppedInFlight = false, stoppedAtAll = false;
  for (int limit = 300000; limit <= 800000 && !stoppedInFlight; limit += 20000) {
    standin::StandIn server({.scenario = R"({"methods": {
        "velmora.v1.MemoryService/BatchCreateMemory": {"delay_ms": 300}}})"});
    ASSERT_TRUE(server.ok()) << server.error();
    TempDir home, dir;
    const std::string log = dir / "upload.log";
    const std::string script = "ulimit -s 8192; ulimit -v " + std::to_string(limit) + "; exec '" +
                               BuiltProgram("velmora") + "' memory create-batch --space-id " +
                               kSpace + " --dir '" + files.path() +
                               "' --parallel 16 --no-follow --log-file '" + log + "'";
    auto r =
        RunProcess({"/bin/bash", "-c", script}, {.env = {{"VELMORA_HOME_DIR", home.path()},
                                                         {"VELMORA_SERVER_URL", server.url("http")},
                                                         {"VELMORA_API_KEY", "test-key"},
                                                         {"VELMORA_PROFILE", std::nullopt},
                                                         {"MALLOC_ARENA_MAX", std::nullopt}}});
    const bool stopped = r.status == 1 && (r.err ==
                                               "Error: failed to start worker: resource "
                                               "temporarily unavailable\n" ||
                                           r.err == "Error: out of memory\n");
    // Past the limits that stop the run: every worker starts from here on.
    if (!stopped && stoppedAtAll) break;
    if (!stopped) continue;
    stoppedAtAll = true;
    const std::string reason = r.err.substr(7, r.err.size() - 8);
    for (const auto& l : LogLines(log)) {
      if (l.find("\tFAILED\t") == std::string::npos) continue;  // uploaded before the stop
      stoppedInFlight = true;
      EXPECT_EQ(Detail(l), reason) << limit << ": " << l;
    }
  }
  EXPECT_TRUE(stoppedInFlight) << "no limit stopped the run with calls in flight";
}

}  // namespace
}  // namespace velmora::testing
