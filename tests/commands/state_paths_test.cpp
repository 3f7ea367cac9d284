// The places below the client's home that the program creates, locks or
// rewrites, as root for a sudo caller and as the user: the lifecycle lock,
// the enrollment recovery state, the quick-start run lock, an installation's
// environment and compose files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/environ.h"
#include "base/error.h"
#include "commands/user/enrollment_recovery.h"
#include "env/env.h"
#include "fakes/recording_logger.h"
#include "host/executor.h"
#include "install/compose_reconcile.h"
#include "install/lock.h"
#include "install/manager.h"
#include "net/context.h"
#include "quickstart/receipts.h"
#include "state/files.h"
#include "state/install_config.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr const char* kRunID = "0b6f8a8e-1c9d-4a57-9a8e-3f1d2c4b5a6e";
constexpr const char* kInstall = "installs/local-docker/alpha";

// What a tree holds: every entry's type, mode, owner and (for files) content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  auto add = [&](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string v = fmt::format("{:o} {}:{}", st.st_mode, st.st_uid, st.st_gid);
    if (S_ISREG(st.st_mode)) v += " " + ReadFile(p);
    out[p] = v;
  };
  add(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    add(it->path().string());
  }
  return out;
}

// Entries below root not owned by the sudo caller.
std::vector<std::string> NotTheCallers(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& [path, desc] : Snapshot(root)) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (st.st_uid != kNobody || st.st_gid != kNobody) out.push_back(path + " " + desc);
  }
  return out;
}

int ModeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::shared_ptr<host::Executor> SudoExecutor() {
  state::InvokingUser u;
  u.Username = "nobody";
  u.UID = kNobody;
  u.GID = kNobody;
  u.UnderSudo = true;
  return std::make_shared<host::HostExecutor>(true, ::geteuid() == 0, u, base::ProcessEnv,
                                              net::Context());
}

// An installation an earlier run left to the caller.
void LayInstall(const std::string& home, uid_t owner = kNobody) {
  const std::string dir = home + "/" + kInstall;
  fs::create_directories(dir);
  WriteFile(dir + "/.env", "DB_PASSWORD=pw\nVELMORA_IMAGE=r/old:1\n");
  ::chmod((dir + "/.env").c_str(), 0600);
  WriteFile(dir + "/docker-compose.yml", ReadFile(std::string(VELMORA_SOURCE_DIR) +
                                                  "/tests/install/testdata/compose-legacy.yml"));
  state::installconfig::InstallConfig rec;
  rec.SchemaVersion = 1;
  rec.VelmoraImage = "r/old:1";
  ASSERT_TRUE(state::installconfig::WriteInstallConfig(dir, rec));
  for (const auto& [path, desc] : Snapshot(home)) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  }
}

struct Place {
  std::string name;
  std::string link;  // the component below the home that a link replaces
  bool install;      // works in an installation laid out beforehand
  std::function<Status(const std::string& home)> run;
  std::map<std::string, int> modes;  // what the run leaves, below the home
};

std::vector<Place> Places() {
  auto updateImage = [](const std::string& home) -> Status {
    fakes::RecordingLogger log;
    install::step_UpdateImage step(home + "/" + kInstall, "r/new:2", SudoExecutor());
    return step.Run(log);
  };
  auto reconcileCompose = [](const std::string& home) -> Status {
    fakes::RecordingLogger log;
    install::step_ReconcileComposeEnvironment step(home + "/" + kInstall, SudoExecutor());
    return step.Run(log);
  };
  const std::string install = kInstall;
  return {
      {"lifecycle lock",
       "locks",
       false,
       [](const std::string&) {
         return install::WithInstallLock("alpha", base::ProcessEnv, [] { return Ok(); });
       },
       {{"locks", 0700}, {"locks/alpha.lock", 0600}}},
      {"enrollment recovery",
       "enrollment-recovery",
       false,
       [](const std::string&) -> Status {
         auto st =
             commands::user::loadOrCreateEnrollmentCompletionState(env::Env(), "enroll-token");
         if (!st) return std::unexpected(st.error());
         return Ok();
       },
       {{"enrollment-recovery", 0700}}},
      {"quick-start run lock",
       "quickstart",
       false,
       [](const std::string& home) -> Status {
         auto unlock = quickstart::NewStore(home + "/quickstart").Lock(kRunID);
         if (!unlock) return std::unexpected(unlock.error());
         return (*unlock)();
       },
       {{"quickstart", 0700},
        {std::string("quickstart/") + kRunID + ".json.operation.lock", 0600}}},
      {"environment file", install + "/.env", true, updateImage, {{install + "/.env", 0600}}},
      {"compose file",
       install + "/docker-compose.yml",
       true,
       reconcileCompose,
       {{install + "/docker-compose.yml", 0644}}},
      {"installs directory", "installs", true, updateImage, {{install + "/.env", 0600}}},
  };
}

class StatePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    env_.Set("VELMORA_HOME_DIR", home_);
  }
  void Sudo() {
    env_.Set("SUDO_USER", "nobody");
    env_.Set("SUDO_UID", std::to_string(kNobody));
    env_.Set("SUDO_GID", std::to_string(kNobody));
  }

  TempDir dir_;
  velmora::testing::ScopedEnv env_;
  std::string home_ = dir_ / "home";
  std::string victim_ = dir_ / "victim";
};

// As root for a sudo caller, a link anywhere on the way is refused with its
// name, and what it points to keeps its mode, owner and content.
TEST_F(StatePaths, SudoRefusesALinkedComponent) {
  Sudo();
  for (const auto& p : Places()) {
    SCOPED_TRACE(p.name);
    fs::remove_all(home_);
    fs::remove_all(victim_);
    fs::create_directories(home_);
    if (p.install) LayInstall(home_);
    const std::string link = home_ + "/" + p.link;
    if (fs::exists(link)) {
      fs::rename(link, victim_);
    } else {
      fs::create_directories(victim_);
      ::chmod(victim_.c_str(), 0755);
      WriteFile(victim_ + "/keep", "precious");
    }
    ASSERT_EQ(::symlink(victim_.c_str(), link.c_str()), 0);
    const auto before = Snapshot(victim_);

    auto st = p.run(home_);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(link + ": refusing to follow a symbolic link"),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ(Snapshot(victim_), before);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// As root for a sudo caller, everything the run creates or rewrites below the
// home is the caller's, so a later run without sudo can use it; the home,
// which was there before, keeps its owner.
TEST_F(StatePaths, SudoHandsWhatItMakesToTheCaller) {
  Sudo();
  for (const auto& p : Places()) {
    SCOPED_TRACE(p.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (p.install) LayInstall(home_);
    struct stat before {
    }, after{};
    ::lstat(home_.c_str(), &before);
    auto st = p.run(home_);
    ASSERT_TRUE(st) << st.error().message();
    ::lstat(home_.c_str(), &after);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    auto foreign = NotTheCallers(home_);
    std::erase_if(foreign, [&](const std::string& e) { return e.starts_with(home_ + " "); });
    EXPECT_EQ(foreign, std::vector<std::string>{});
    for (const auto& [rel, mode] : p.modes) {
      EXPECT_EQ(ModeOf(home_ + "/" + rel), mode) << rel;
    }
  }
}

// Without sudo a linked state file is read through and its target replaced;
// the link stays a link. Anything larger than the cap is refused unread.
TEST_F(StatePaths, UserFollowsLinkedFilesAndRefusesLargeOnes) {
  env_.ClearSudo();
  for (const auto& p : Places()) {
    if (!p.install || p.link == "installs") continue;
    SCOPED_TRACE(p.name);
    fs::remove_all(home_);
    fs::remove_all(victim_);
    // The process's own installation: another user's record is refused.
    LayInstall(home_, ::geteuid());
    const std::string link = home_ + "/" + p.link;
    fs::rename(link, victim_);
    ASSERT_EQ(::symlink(victim_.c_str(), link.c_str()), 0);
    const std::string before = ReadFile(victim_);

    auto st = p.run(home_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(ReadFile(victim_), before);
    EXPECT_EQ(fs::directory_entry(victim_).is_regular_file(), true);

    ASSERT_EQ(::unlink(link.c_str()), 0);
    WriteFile(link, std::string(2 << 20, '#'));
    auto big = p.run(home_);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().message().find("refusing to read " + link +
                                         ": it is larger than 1048576 bytes"),
              std::string::npos)
        << big.error().message();
    EXPECT_EQ(ReadFile(link).size(), size_t{2} << 20);
  }
}

}  // namespace
}  // namespace velmora
