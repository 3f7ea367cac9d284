// Where the compose reconcilers sit in an upgrade plan, and what they get.
#include <gtest/gtest.h>

#include "fakes/recording_logger.h"
#include "host/executor.h"
#include "install/compose_reconcile.h"
#include "install/cosign.h"
#include "install/docker.h"
#include "install/install_test_util.h"
#include "install/manager.h"

namespace velmora::install {
namespace {

using velmora::testing::ReadFile;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

TEST(UpgradePlan, ReconcilersRunBetweenTheImageStepsAndTheServices) {
  struct Case {
    bool remoteDB;
    std::string platform, image;
    std::vector<std::string> overlays;
  } cases[] = {
      {false,
       "darwin-arm64",
       "",
       {"docker-compose.local-db.yml", "docker-compose.macos-arm64.yml"}},
      {true, "linux-amd64", "r/s:2", {}},
      {true, "darwin-arm64", "r/s:1", {"docker-compose.macos-arm64.yml"}},
  };
  TempDir dir, fake;
  ScopedEnv env;
  testutil::UseFakes(env, fake.path());
  WriteFile(dir / "docker-compose.yml", ReadFile(std::string(VELMORA_SOURCE_DIR) +
                                                 "/tests/install/testdata/compose-legacy.yml"));
  for (const auto& c : cases) {
    VelmoraManager m;
    m.cfg.VelmoraImage = "r/s:1";
    m.cfg.UseRemoteDB = c.remoteDB;
    m.cfg.Platform = c.platform;
    m.cfg.TLSMode = "disabled";
    m.cfg.RESTPort = 1;  // nothing answers: no up-to-date cell
    m.installDir = dir.path();
    m.profileName = "alpha";
    m.dockerInstance = std::make_shared<Docker>(net::Context());
    m.ex = host::NewExecutor(true, base::ProcessEnv, net::Context());
    m.Image = c.image;
    auto steps = m.Upgrade({});
    ASSERT_TRUE(steps) << steps.error().message();
    std::vector<std::string> names;
    for (const auto& s : *steps) names.push_back(s->GetName());
    std::vector<std::string> want{"Verify Docker Access", "Verify Image"};
    if (c.image == "r/s:2") want.push_back("Update Image");
    want.insert(want.end(), {"Reconcile Compose Environment", "Reconcile Compose Scratch Storage",
                             "Reconcile Compose Healthcheck", "Reconcile Environment File",
                             "Start Services", "Wait For Server"});
    EXPECT_EQ(names, want) << c.platform;
    std::size_t at = want.size() - 4;  // the healthcheck step
    auto* scratch = dynamic_cast<step_ReconcileComposeScratch*>((*steps)[at - 1].get());
    ASSERT_TRUE(scratch);
    EXPECT_EQ(scratch->overlayFiles, c.overlays);
    auto* health = dynamic_cast<step_ReconcileComposeHealthcheck*>((*steps)[at].get());
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Image, c.image.empty() ? "r/s:1" : c.image);
  }
  // The healthcheck's probe runs docker through the Docker package.
  VelmoraManager m;
  m.cfg.VelmoraImage = "r/s:1";
  m.cfg.RESTPort = 1;
  m.installDir = dir.path();
  m.dockerInstance = std::make_shared<Docker>(net::Context());
  m.Image = "r/s:2";
  auto steps = m.Upgrade({});
  ASSERT_TRUE(steps);
  fakes::RecordingLogger log;
  ASSERT_TRUE((*steps)[5]->Run(log));
  EXPECT_EQ(log.Of("success"),
            std::vector<std::string>{"Updated the server healthcheck to /app/healthcheck"});
  EXPECT_NE(ReadFile(fake / "calls.log").find("docker create --pull=never r/s:2\n"),
            std::string::npos);
}

// An executor whose writes fail.
class FailingWrites : public host::HostExecutor {
 public:
  FailingWrites()
      : HostExecutor(true, false, state::InvokingUser{}, base::ProcessEnv, net::Context()) {}
  Status WriteFile(Logger*, const std::string& path, std::string_view, mode_t) override {
    return Fail("open " + path + ".tmp: no space left on device");
  }
};

// A failed write fails the step and leaves the file as it was.
TEST(UpgradePlan, AFailedWriteFailsTheReconciler) {
  TempDir dir;
  std::string path = dir / "docker-compose.yml";
  std::string legacy =
      ReadFile(std::string(VELMORA_SOURCE_DIR) + "/tests/install/testdata/compose-legacy.yml");
  WriteFile(path, legacy);
  auto ex = std::make_shared<FailingWrites>();
  ImageFileProbe yes = [](Logger&, const std::string&, const std::string&) -> Result<bool> {
    return true;
  };
  struct Case {
    StepPtr step;
    std::string err;
  } cases[] = {
      {std::make_shared<step_ReconcileComposeEnvironment>(dir.path(), ex),
       "failed to update Docker Compose environment: "},
      {std::make_shared<step_ReconcileComposeScratch>(dir.path(), std::vector<std::string>{}, ex,
                                                      host::HostView{}),
       "update Docker Compose scratch storage: "},
      {std::make_shared<step_ReconcileComposeHealthcheck>(dir.path(), "r/s:2", yes, ex),
       "failed to update Docker Compose healthcheck: "},
  };
  for (const auto& c : cases) {
    fakes::RecordingLogger log;
    auto st = c.step->Run(log);
    ASSERT_FALSE(st) << c.step->GetName();
    EXPECT_EQ(st.error().message(), c.err + "open " + path + ".tmp: no space left on device");
    EXPECT_EQ(ReadFile(path), legacy);
  }
}

}  // namespace
}  // namespace velmora::install
