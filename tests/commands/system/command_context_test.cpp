// `system install` and the lifecycle commands end with the context of the
// environment they run in: an Env a test builds with a cancelled context
// stops each of them before any program runs or any file changes, with no
// signal and no process-wide cancellation involved.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "commands/families.h"
#include "env/env.h"
#include "install/install_test_util.h"
#include "net/context.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// Each test starts with a temporary home holding an installed profile alpha and a directory of
// fake programs. Run executes one `system` command against them, and Calls tells whether a fake
// program was started.
class CommandContext : public ::testing::Test {
 protected:
  void SetUp() override {
    install::testutil::UseFakes(env_, fake_.path());
    env_.Set("VELMORA_HOME_DIR", home_);
    env_.ClearSudo();
    // Values inherited from the shell running the tests could otherwise point the commands at
    // another Docker daemon, profile or server.
    for (const char* v : {"DOCKER_HOST", "DOCKER_CONTEXT", "VELMORA_PROFILE", "VELMORA_API_KEY",
                          "VELMORA_SERVER_URL", "VELMORA_DB_PASSWORD", "GHCR_USER"}) {
      env_.Unset(v);
    }
    // An installation of profile alpha, as the installer leaves it.
    fs::create_directories(dir_);
    // The files have to agree with one another: the record and .env name the same image, and
    // config.toml makes alpha current and points its path at dir_.
    WriteFile(dir_ + "/install-config.json", kRecord);
    WriteFile(dir_ + "/.env", "VELMORA_IMAGE=r/img:1\n");
    WriteFile(home_ + "/config.toml",
              "current_profile = \"alpha\"\n\n[profiles.alpha]\nserver_url = "
              "\"http://localhost:9090\"\n\n[profiles.alpha.local_docker]\npath = \"" +
                  dir_ + "\"\n");
  }
  void TearDown() override {
    // Whatever the fake compose started, should a command have got that far.
    for (const auto& e : fs::directory_iterator(fake_.path())) {
      // A .pid file holds a process number as text; std::stoi stops at the first character that is
      // not a digit, so a newline at the end does no harm.
      if (e.path().extension() == ".pid") ::kill(std::stoi(ReadFile(e.path())), SIGTERM);
    }
  }

  // Returns only the status. What the command prints goes to local streams and is dropped, so the
  // tests judge a run by its error and by the files it leaves.
  Status Run(std::vector<std::string> args, const net::Context& ctx) {
    cli::Command root({.use = "velmora"});
    cli::Command& system = root.Add({.use = "system"});
    system.AddCommand(NewCmdInstall());
    system.AddCommand(NewSystemStartCommand());
    system.AddCommand(NewSystemStopCommand());
    system.AddCommand(NewSystemUninstallCommand());
    // The command is handed a pointer, so the version is a fixture member that outlives the
    // command tree built here.
    system.AddCommand(NewSystemUpgradeCommand(&version_));
    system.AddCommand(NewSystemInfoCommand());
    auto env = std::make_shared<env::Env>();
    // The context reaches the commands through their environment alone; this is the link the test
    // below depends on.
    env->ctx = ctx;
    env::Attach(root, env);
    std::istringstream in;
    std::ostringstream out, err;
    root.SetStreams({&in, &out, &err});
    args.insert(args.begin(), "system");
    return root.Execute(args).status;
  }
  // A log that does not exist reads as "", the same as no calls, because the file need not be
  // there before a fake program has run.
  std::string Calls() const {
    return fs::exists(fake_ / "calls.log") ? ReadFile(fake_ / "calls.log") : "";
  }

  // Serves both as the record written in SetUp and as the expected content afterwards, so a
  // rewrite that changes even the spacing is noticed.
  static constexpr const char* kRecord =
      "{\"schema_version\": 1, \"install_type\": \"local-docker\", \"profile_name\": \"alpha\", "
      "\"velmora_image\": \"r/img:1\", \"use_remote_db\": false, \"platform\": \"linux-amd64\", "
      "\"tls_mode\": \"disabled\", \"rest_port\": 1, \"grpc_port\": 2}";
  // The order of these members matters: home_ is built from tmp_ and dir_ from home_, and members
  // are initialised in the order they are declared.
  TempDir tmp_, fake_;
  velmora::testing::ScopedEnv env_;
  std::string home_ = tmp_ / "home";
  std::string dir_ = home_ + "/installs/local-docker/alpha";
  std::string version_ = "v1.0.0";
};

TEST_F(CommandContext, ACancelledContextStopsEachCommandBeforeItsFirstStep) {
  // err is the name of the step that was stopped, followed by ": interrupted". It shows that the
  // command got past its flags and lookups and ended at that step, not earlier for some other
  // reason.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"install", "--handsfree", "--db-password", "0123456789abcd", "--profile-name", "beta",
        "--platform", "linux-amd64", "--skip-docker-install", "--skip-verify", "--tls-disabled",
        "--checkmark-logger"},
       "Find Available Ports: interrupted"},
      {{"start", "--profile-name", "alpha"}, "Verify Docker Access: interrupted"},
      {{"stop", "--profile-name", "alpha"}, "Verify Docker Access: interrupted"},
      {{"upgrade", "--profile-name", "alpha", "--skip-cli-check", "--skip-verify"},
       "Verify Docker Access: interrupted"},
      {{"uninstall", "--profile-name", "alpha", "--yes-delete-data"},
       "Verify Docker Access: interrupted"},
  };
  // Cancelled before the first command starts, and shared by all the cases.
  auto [cancelled, cancel] = net::Context().WithCancel();
  cancel();
  const std::string profiles = ReadFile(home_ + "/config.toml");
  // The installation is not laid out again between cases, so each command must leave it intact for
  // the next one as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Status st = Run(c.args, cancelled);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(Calls(), "");
    EXPECT_EQ(ReadFile(dir_ + "/install-config.json"), kRecord);
    EXPECT_EQ(ReadFile(dir_ + "/.env"), "VELMORA_IMAGE=r/img:1\n");
    EXPECT_EQ(ReadFile(home_ + "/config.toml"), profiles);
    // beta is the profile the install case would create; its directory must not appear even in
    // part.
    EXPECT_FALSE(fs::exists(home_ + "/installs/local-docker/beta"));
  }
  // Only the derived context was cancelled. If the process-wide one were done too, the commands
  // could have stopped because of it and the test would prove nothing about the environment's
  // context.
  EXPECT_FALSE(net::ProcessContext().Done());
}

}  // namespace
}  // namespace velmora::commands
