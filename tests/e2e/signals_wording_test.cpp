// What a run that was stopped writes about the work it broke off: a batch
// upload signalled while the screen runs logs every broken-off file as
// interrupted, never the call layer's "CANCELLED".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/memory_test_util.h"
#include "e2e/support/spawned.h"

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
    const size_t calls = CallsOf(server, "BatchCreateMemory").size();
    Spawned cmd({BuiltProgram("velmora"), "memory", "create-batch", "--space-id", kSpace, "--dir",
                 files.path(), "--log-file", log, "--no-follow"},
                {.env = {{"VELMORA_HOME_DIR", home.path()},
                         {"VELMORA_SERVER_URL", server.url("http")},
                         {"VELMORA_API_KEY", "test-key"},
                         {"VELMORA_PROFILE", std::nullopt}},
                 .err = errFd});
    ::close(errFd);
    ASSERT_TRUE(WaitFor([&] {
      return CallsOf(server, "BatchCreateMemory").size() > calls || cmd.Poll() >= 0;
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

}  // namespace
}  // namespace velmora::testing
