#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/environ.h"
#include "base/error.h"
#include "fakes/recording_logger.h"
#include "install/settings.h"
#include "install/step.h"
#include "install/steps.h"
#include "net/context.h"
#include "state/install_config.h"
#include "state/profile.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::install {
namespace {

namespace fs = std::filesystem;

// Holds a listening socket on a free loopback port.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  explicit TakenPort(int want = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(want));
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd); }
};

// A port whose next neighbours are free, taken. It lies below the range the
// system hands out for port 0, so that no listener another test opens at the
// same time can take a neighbour between this check and the step's search.
std::unique_ptr<TakenPort> takenWithFreeNeighbours() {
  const int start = 20000 + static_cast<int>(::getpid() % 3000) * 3;
  for (int p = start; p < start + 300; p += 3) {
    auto t = std::make_unique<TakenPort>(p);
    if (t->port != p) continue;
    TakenPort n1(p + 1), n2(p + 2);
    if (n1.port > 0 && n2.port > 0) return t;
  }
  return nullptr;
}

TEST(FindPorts, MovesPastATakenDefaultAndAvoidsCollision) {
  auto taken = takenWithFreeNeighbours();
  ASSERT_TRUE(taken);
  int p = taken->port;
  fakes::RecordingLogger log;
  auto rest = NewIntCell(p), grpc = NewIntCell(p + 1);
  step_FindPorts step(p, p + 1, rest, grpc);
  ASSERT_TRUE(step.Run(log));
  // REST moves to p+1, which the gRPC search also finds: gRPC goes on from p+2.
  EXPECT_EQ(*rest, p + 1);
  EXPECT_EQ(*grpc, p + 2);
  EXPECT_EQ(log.Of("info").back(),
            fmt::format("Default ports in use, using REST={}, gRPC={}", p + 1, p + 2));
  EXPECT_EQ(log.Of("success").back(),
            fmt::format("Ports resolved: REST={}, gRPC={}", p + 1, p + 2));
}

TEST(FindPorts, FreeDefaultsStay) {
  auto taken = takenWithFreeNeighbours();
  ASSERT_TRUE(taken);
  int p = taken->port + 1;
  fakes::RecordingLogger log;
  auto rest = NewIntCell(0), grpc = NewIntCell(0);
  step_FindPorts step(p, p + 1, rest, grpc);
  ASSERT_TRUE(step.Run(log));
  EXPECT_EQ(*rest, p);
  EXPECT_EQ(*grpc, p + 1);
  EXPECT_EQ(log.Of("info"), (std::vector<std::string>{"Scanning for available ports..."}));
}

TEST(SetupDirs, LocalAndRemoteLayouts) {
  velmora::testing::TempDir d;
  fakes::RecordingLogger log;
  std::string local = d / "installs/local-docker/a", remote = d / "installs/local-docker/b";
  ASSERT_TRUE(step_SetupVelmoraDirs(d.path(), local, false, nullptr).Run(log));
  EXPECT_TRUE(fs::is_directory(local + "/data/pgdata"));
  ASSERT_TRUE(step_SetupVelmoraDirs(d.path(), remote, true, nullptr).Run(log));
  EXPECT_TRUE(fs::is_directory(remote));
  EXPECT_FALSE(fs::exists(remote + "/data"));
  // Present already: still fine.
  ASSERT_TRUE(step_SetupVelmoraDirs(d.path(), local, false, nullptr).Run(log));
}

struct Home {
  velmora::testing::TempDir dir;
  velmora::testing::ScopedEnv env;
  Home() {
    env.Set("VELMORA_HOME_DIR", dir.path());
    env.ClearSudo();
  }
  std::shared_ptr<state::Config> cfg() {
    return *state::GetConfig({.lookupEnv = base::ProcessEnv});
  }
};

TEST(RecordAndProfile, InstallRecordAndProfile) {
  Home h;
  std::string install = h.dir / "installs/local-docker/alpha";
  fs::create_directories(install);
  fakes::RecordingLogger log;
  auto rest = NewIntCell(18080), grpc = NewIntCell(19090);
  step_WriteInstallConfig rec(install, "alpha", "r/img:1", false, "linux-amd64", "disabled", rest,
                              grpc);
  ASSERT_TRUE(rec.Run(log));
  auto cfg = state::installconfig::ReadInstallConfig(install);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SchemaVersion, 1);
  EXPECT_EQ(cfg->InstallType, "local-docker");
  EXPECT_EQ(cfg->RESTPort, 18080);
  EXPECT_EQ(cfg->GRPCPort, 19090);
  EXPECT_EQ(cfg->CreatedAt.size(), 20u);
  EXPECT_TRUE(cfg->CreatedAt.ends_with("Z"));
  struct stat st {};
  ::stat((install + "/install-config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  step_CreateProfile prof("alpha", grpc, true, install, nullptr, base::ProcessEnv);
  ASSERT_TRUE(prof.Run(log));
  auto p = state::GetCurrentProfile(*h.cfg());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "alpha");
  EXPECT_EQ(p->ServerURL, "http://localhost:19090");
  EXPECT_EQ(p->InstallType, "local-docker");
  EXPECT_EQ(p->LocalDocker->Path, install);
  EXPECT_TRUE(p->APIKey.empty());

  // A second profile of that name is refused and the first stays as it was.
  auto again = prof.Run(log);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "failed to create profile: cannot overwrite existing profile alpha");
  EXPECT_EQ(*state::FindProfile(*h.cfg(), "alpha"), *p);

  // Without a key the completion step refuses and leaves the flag down.
  auto installed = NewBoolCell(false);
  step_MarkInstallComplete done(installed, true, rest, "alpha", nullptr, base::ProcessEnv);
  auto st2 = done.Run(log);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().message().starts_with(
      "installation did not complete: profile \"alpha\" has no usable credential."));
  EXPECT_FALSE(*installed);

  std::string key = "vmk_" + std::string(32, 'x') + "ABCD";
  ASSERT_TRUE(state::UpdateProfile(*h.cfg(), "alpha", [&](state::Profile& pr) {
    pr.APIKey = key;
    return Ok();
  }));
  fakes::RecordingLogger sum;
  ASSERT_TRUE(done.Run(sum));
  EXPECT_TRUE(*installed);
  EXPECT_EQ(sum.Of("info"),
            (std::vector<std::string>{
                "", "Velmora is ready to use.", "Web console: http://localhost:18080/console", "",
                "Active profile: alpha", "  Server URL:   http://localhost:19090",
                "  API Key:      vmk_****ABCD", "  Install type: local-docker", "",
                std::string("Next steps:  ") + kQuickstartDocsURL}));
  EXPECT_EQ(sum.Of("success"), (std::vector<std::string>{"Installation completed successfully!"}));
}

TEST(DeleteProfile, ReselectsOrWarns) {
  Home h;
  auto cfg = h.cfg();
  ASSERT_TRUE(state::CreateProfileAndSetCurrent(
      *cfg, {.Name = "alpha", .ServerURL = "http://localhost:1", .APIKey = "k"}));
  fakes::RecordingLogger log;
  ASSERT_TRUE(step_DeleteProfile("alpha", base::ProcessEnv).Run(log));
  EXPECT_EQ(log.Of("success"), (std::vector<std::string>{"Profile \"alpha\" deleted"}));
  auto missing = step_DeleteProfile("alpha", base::ProcessEnv).Run(log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to delete profile \"alpha\": profile \"alpha\" does not exist");
}

TEST(WaitForReady, TimesOutWithTheDuration) {
  int port = 0;
  {
    TakenPort closedAgain;
    port = closedAgain.port;
  }
  fakes::RecordingLogger log;
  step_WaitForReady w(NewIntCell(port), true, std::chrono::milliseconds(300), net::Context());
  w.Interval = std::chrono::milliseconds(50);
  auto st = w.Run(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server did not become ready within 300ms");
  EXPECT_EQ(log.Of("loading-fail"), (std::vector<std::string>{"Server did not become ready"}));
  step_WaitForReady ninety(NewIntCell(port), true, std::chrono::seconds(90), net::Context());
  EXPECT_EQ(base::FormatDurationPlain(ninety.Timeout), "1m30s");
}

// The wait ends with the context it was planned with: cancelled while it
// probes or pauses, it stops at once, long before its time is up.
TEST(WaitForReady, TheContextItIsGivenEndsTheWait) {
  int port = 0;
  {
    TakenPort closedAgain;
    port = closedAgain.port;
  }
  auto [ctx, cancel] = net::Context().WithCancel();
  step_WaitForReady w(NewIntCell(port), true, std::chrono::seconds(90), ctx);
  w.Interval = std::chrono::seconds(60);
  fakes::RecordingLogger log;
  std::thread canceller([&, cancel = cancel] {
    // Once the wait has begun: in its first probe or its first pause.
    while (log.Of("loading-start").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = w.Run(log);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "waiting for the server: interrupted");
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(log.Of("loading-fail"), (std::vector<std::string>{"Server did not become ready"}));
  EXPECT_FALSE(net::ProcessContext().Done());
}

}  // namespace
}  // namespace velmora::install
