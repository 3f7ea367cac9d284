// Install directories another user could change: when a component of the
// path is owned by someone other than the caller or root, or group or others
// may write it without the sticky bit, every lifecycle command, with or
// without sudo, refuses the directory before any step, naming the component
// and the reason. docker compose would otherwise run that user's compose
// file. (The temporary directory the other install tests use sits below the
// sticky /tmp: that road stays open.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/support/installer_env.h"
#include "support/run.h"

namespace velmora::testing {
namespace foreign_install_dir_test {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;
constexpr uid_t kCaller = 4242;  // the sudo caller

void setOwnerAndMode(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class ForeignInstallDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other users";
    rest = FreePort();
    do grpc = FreePort();
    while (grpc == rest);
  }
  void TearDown() override { StopFakeStandIns(fake.path()); }
  ProcessResult Run(std::vector<std::string> args, bool sudo = false,
                    const std::string& input = "") {
    args.insert(args.begin(), BuiltProgram("velmora"));
    EnvMap env = InstallerEnv(home.path(), fake.path());
    if (sudo) {
      env["SUDO_USER"] = "caller";
      env["SUDO_UID"] = std::to_string(kCaller);
      env["SUDO_GID"] = std::to_string(kCaller);
    }
    return RunProcess(args, {.env = env, .input = input});
  }
  std::vector<std::string> Handsfree(const std::string& profile) {
    auto args = HandsfreeInstallArgs(profile, rest, grpc);
    args.insert(args.end(), {"--db-password", "0123456789abcd"});
    return args;
  }
  std::string Calls() { return fs::exists(fake / "calls.log") ? ReadFile(fake / "calls.log") : ""; }

  TempDir home, fake, place;
  int rest = 0, grpc = 0;
};

TEST_F(ForeignInstallDir, InstallRefusesItBeforeAnyStep) {
  ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::pair<uid_t, mode_t>>> dirs;  // made in order
    std::string dir;                                                     // --dir
    bool sudo;
    std::string component, why;
  } cases[] = {
      {"another user's directory anyone may write",
       {{"vx", {kOther, 0777}}},
       "vx",
       false,
       "vx",
       "is owned by uid 65534, neither the caller nor root"},
      {"another user's directory only he may write",
       {{"his", {kOther, 0755}}},
       "his",
       false,
       "his",
       "is owned by uid 65534, neither the caller nor root"},
      {"a directory below another user's",
       {{"his2", {kOther, 0755}}, {"his2/mine", {0, 0755}}},
       "his2/mine",
       false,
       "his2",
       "is owned by uid 65534, neither the caller nor root"},
      {"a directory not made yet below one anyone may write",
       {{"open", {0, 0777}}},
       "open/vx",
       false,
       "open",
       "may be written by group or others (mode 0777) and has no sticky bit"},
      {"a group-writable directory",
       {{"group", {0, 0775}}},
       "group",
       false,
       "group",
       "may be written by group or others (mode 0775) and has no sticky bit"},
      {"under sudo, another user's directory anyone may write",
       {{"vx2", {kOther, 0777}}},
       "vx2",
       true,
       "vx2",
       "is owned by uid 65534, neither the caller nor root"},
      {"under sudo, the caller's own directory below one anyone may write",
       {{"open2", {0, 0777}}, {"open2/mine", {kCaller, 0755}}},
       "open2/mine",
       true,
       "open2",
       "may be written by group or others (mode 0777) and has no sticky bit"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [d, how] : c.dirs) {
      fs::create_directories(place / d);
      setOwnerAndMode(place / d, how.first, how.second);
    }
    const std::string dir = place / c.dir;
    const std::string profile = "p" + std::to_string(n++);
    auto args = Handsfree(profile);
    args.insert(args.end(), {"--dir", dir});
    auto r = Run(args, c.sudo);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("refusing to use install directory " + dir + "/installs/local-docker/" +
                         profile + ": " + place / c.component + " " + c.why + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(fs::exists(dir + "/installs")) << dir;
    EXPECT_EQ(ReadFile(home / "config.toml").find("[profiles." + profile + "]"), std::string::npos);
  }
}

// An installation made, then its directory or a parent of it given away:
// info, start, stop, upgrade and uninstall all refuse it, none calls a fake.
TEST_F(ForeignInstallDir, EveryLifecycleCommandRefusesIt) {
  auto installed = Run(Handsfree("alpha"));
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string dir = home / "installs/local-docker/alpha";
  const std::string parent = home / "installs/local-docker";
  ASSERT_TRUE(fs::exists(dir + "/install-config.json"));
  struct Case {
    std::string name;
    std::string path;  // changed, then put back
    uid_t owner;
    mode_t mode;
    bool sudo;
    std::string why;
  } cases[] = {
      {"the directory given to another user", dir, kOther, 0700, false,
       dir + " is owned by uid 65534, neither the caller nor root"},
      {"the directory open to everyone", dir, 0, 0777, false,
       dir + " may be written by group or others (mode 0777) and has no sticky bit"},
      {"a parent open to everyone", parent, 0, 0777, false,
       parent + " may be written by group or others (mode 0777) and has no sticky bit"},
      {"under sudo, a parent open to everyone", parent, 0, 0777, true,
       parent + " may be written by group or others (mode 0777) and has no sticky bit"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"system", "info"},
      {"system", "start"},
      {"system", "stop"},
      {"system", "upgrade", "--skip-cli-check", "--skip-verify"},
      {"system", "uninstall", "--yes-delete-data"},
  };
  for (const auto& c : cases) {
    struct stat before {
    }, dirBefore{};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::stat(dir.c_str(), &dirBefore), 0);
    setOwnerAndMode(c.path, c.owner, c.mode);
    // Under sudo the installation must be the caller's, as it would be.
    if (c.sudo) setOwnerAndMode(dir, kCaller, 0700);
    for (const auto& cmd : commands) {
      SCOPED_TRACE(c.name + ": " + cmd[1]);
      const std::string calls = Calls();
      auto r = Run(cmd, c.sudo);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("refusing to use install directory " + dir + ": " + c.why + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(Calls(), calls);
      EXPECT_TRUE(fs::exists(dir + "/install-config.json"));
    }
    setOwnerAndMode(c.path, before.st_uid, before.st_mode & 07777);
    setOwnerAndMode(dir, dirBefore.st_uid, dirBefore.st_mode & 07777);
  }
  // Put back, the installation is the caller's again.
  auto info = Run({"system", "info"});
  EXPECT_EQ(info.status, 0) << info.err;
}

}  // namespace foreign_install_dir_test
}  // namespace velmora::testing
