// `memory retrieve` ends the same way whenever a signal comes: signalled
// before its stream opens (at once, or while it connects) it ends as an
// interrupted search, as one signalled while the stream runs does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/support/silent_host.h"
#include "e2e/support/spawned.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

std::string Timeless(const std::string& s) {
  static const std::regex kTime(R"(\d+(\.\d+)?(ms|s|µs|ns|m))");
  return std::regex_replace(s, kTime, "T");
}

// `memory retrieve` signalled as soon as it has its handlers, while it
// connects to a host that never answers, or while its call waits for the
// server: each time the search ends as an interrupted search (the notice,
// then the format's cancellation line) with status 0.
TEST(SignalsRetrieve, EndsAsAnInterruptedSearchWheneverTheSignalComes) {
  standin::StandIn server({.scenario = R"({"methods": {"velmora.v1.MemoryService/RetrieveMemory":
                                            {"delay_ms": 20000}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  SilentHost silent;
  enum class Point { kHandlers, kConnecting, kCallWaits };
  const std::string stream =
      "Searching memories...\n\n"
      "\nReceived interrupt signal, cancelling request...\n"
      "\nSearch cancelled after T. Found 0 chunks and 0 abstracts before cancellation.\n";
  const std::string gathered =
      "\nReceived interrupt signal, cancelling request...\nSearch cancelled by user\n";
  struct Case {
    Point point;
    int sig;
    std::string format;
    std::string out;
  };
  const std::vector<Case> cases = {
      {Point::kHandlers, SIGINT, "stream", stream},
      {Point::kHandlers, SIGTERM, "json", gathered},
      {Point::kHandlers, SIGHUP, "table", gathered},
      {Point::kConnecting, SIGINT, "stream", stream},
      {Point::kConnecting, SIGTERM, "table", gathered},
      {Point::kConnecting, SIGHUP, "json", gathered},
      {Point::kCallWaits, SIGINT, "json", gathered},
      {Point::kCallWaits, SIGTERM, "stream", stream},
      {Point::kCallWaits, SIGHUP, "stream", stream},
  };
  for (const auto& c : cases) {
    const std::string name =
        std::to_string(static_cast<int>(c.point)) + " " + std::to_string(c.sig) + " " + c.format;
    TempDir home, dir;
    const std::string url =
        c.point == Point::kConnecting ? silent.URL("https") : server.url("http");
    const int outFd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int errFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const size_t calls = server.Records().size();
    const int accepted = silent.Accepted();
    Spawned cmd({BuiltProgram("velmora"), "memory", "retrieve", "q", "--space-id",
                 "22222222-2222-2222-2222-222222222222", "--format", c.format},
                {.env = {{"VELMORA_HOME_DIR", home.path()},
                         {"VELMORA_SERVER_URL", url},
                         {"VELMORA_API_KEY", "k"},
                         {"VELMORA_PROFILE", std::nullopt},
                         {"VELMORA_CLI_SKIP_CONNECT_PROBE", std::nullopt}},
                 .out = outFd,
                 .err = errFd});
    ::close(outFd);
    ::close(errFd);
    ASSERT_TRUE(cmd.Started());
    ASSERT_TRUE(WaitFor([&] {
      if (cmd.Poll() >= 0) return true;
      switch (c.point) {
        case Point::kHandlers:
          return cmd.Catches(c.sig);
        case Point::kConnecting:
          return silent.Accepted() > accepted;
        case Point::kCallWaits:
          return server.Records().size() > calls;
      }
      return false;
    })) << name;
    ASSERT_LT(cmd.Poll(), 0) << name << ": " << ReadFile(dir / "err");
    cmd.Signal(c.sig);
    const int status = cmd.Wait(milliseconds(5000));
    EXPECT_EQ(status, 0) << name << ": " << ReadFile(dir / "err");
    EXPECT_EQ(Timeless(ReadFile(dir / "out")), c.out) << name;
    EXPECT_EQ(ReadFile(dir / "err"), "") << name;
  }
}

}  // namespace
}  // namespace velmora::testing
