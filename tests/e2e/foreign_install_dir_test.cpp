// Install directories another user could change: when a component of the
// path is owned by someone other than the caller or root, or group or others
// may write it without the sticky bit, every lifecycle command, with or
// without sudo, refuses the directory before any step, naming the component
// and the reason. docker compose would otherwise run that user's compose
// file. (The temporary directory the other install tests use sits below the
// sticky /tmp: that road stays open.) A home and the profile file in it are
// held to the same rule: another user's is refused before any request goes
// out, while the user's own, root's, and a directory of the user's private
// group (mode 0775, as a umask of 002 makes it) are used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/support/installer_env.h"
#include "e2e/support/private_group.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace foreign_install_dir_test {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;
constexpr uid_t kCaller = 4242;  // the sudo caller

// The owner's group unless another is given.
void setOwnerAndMode(const std::string& path, uid_t owner, mode_t mode,
                     gid_t group = static_cast<gid_t>(-1)) {
  ASSERT_EQ(::chown(path.c_str(), owner, group == static_cast<gid_t>(-1) ? owner : group), 0)
      << path;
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
  ProcessResult Run(std::vector<std::string> args, bool sudo = false, const std::string& input = "",
                    const std::vector<std::string>& prefix = {}) {
    args.insert(args.begin(), BuiltProgram("velmora"));
    args.insert(args.begin(), prefix.begin(), prefix.end());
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
    struct Dir {
      std::string path;
      uid_t owner;
      mode_t mode;
      gid_t group = static_cast<gid_t>(-1);
      std::string acl = "";  // setfacl -m
    };
    std::vector<Dir> dirs;  // made in order
    std::string dir;        // --dir
    bool sudo;
    std::string component, why;
  } cases[] = {
      {"another user's directory anyone may write",
       {{"vx", kOther, 0777}},
       "vx",
       false,
       "vx",
       "is owned by uid 65534, neither the caller nor root"},
      {"another user's directory only he may write",
       {{"his", kOther, 0755}},
       "his",
       false,
       "his",
       "is owned by uid 65534, neither the caller nor root"},
      {"a directory below another user's",
       {{"his2", kOther, 0755}, {"his2/mine", 0, 0755}},
       "his2/mine",
       false,
       "his2",
       "is owned by uid 65534, neither the caller nor root"},
      {"a directory not made yet below one anyone may write",
       {{"open", 0, 0777}},
       "open/vx",
       false,
       "open",
       "may be written by group or others (mode 0777) and has no sticky bit"},
      {"a directory its group may write, the group not the owner's private one",
       {{"group", 0, 0775, kOther}},
       "group",
       false,
       "group",
       "may be written by group or others (mode 0775) and has no sticky bit"},
      {"under sudo, another user's directory anyone may write",
       {{"vx2", kOther, 0777}},
       "vx2",
       true,
       "vx2",
       "is owned by uid 65534, neither the caller nor root"},
      {"under sudo, the caller's own directory below one anyone may write",
       {{"open2", 0, 0777}, {"open2/mine", kCaller, 0755}},
       "open2/mine",
       true,
       "open2",
       "may be written by group or others (mode 0777) and has no sticky bit"},
      {"a directory below one an ACL lets another group write",
       {{"acl2", 0, 0755, static_cast<gid_t>(-1), "g:65534:rwx"}, {"acl2/mine", 0, 0755}},
       "acl2/mine",
       false,
       "acl2",
       "may be written by users or groups its ACL names (mode 0775) and has no sticky bit"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : c.dirs) {
      fs::create_directories(place / d.path);
      setOwnerAndMode(place / d.path, d.owner, d.mode, d.group);
      if (!d.acl.empty()) {
        if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "no setfacl (Debian's acl)";
        auto set = RunProcess({"/usr/bin/setfacl", "-m", d.acl, place / d.path});
        ASSERT_EQ(set.status, 0) << set.err;
      }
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

// Under sudo, the caller's own 0755 directory, to which an ACL entry lets
// another user write, reads as 0775 of the caller's private group: refused
// before any step all the same, while without the entry it is installed in.
TEST_F(ForeignInstallDir, AnACLEntryOnTheCallersDirectoryIsRefusedUnderSudo) {
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "no setfacl (Debian's acl)";
  ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
  // The caller with a private group of his own.
  auto ns = PrivateGroupNamespace(fake.path(), "caller", kCaller);
  if (!ns) GTEST_SKIP() << "no mount namespace here: " << ns.error();
  const std::string dir = place / "mine";
  fs::create_directories(dir);
  setOwnerAndMode(dir, kCaller, 0755);
  auto set = RunProcess({"/usr/bin/setfacl", "-m", "u:65534:rwx", dir});
  ASSERT_EQ(set.status, 0) << set.err;
  auto args = Handsfree("acl");
  args.insert(args.end(), {"--dir", dir});
  auto refused = Run(args, true, "", *ns);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("refusing to use install directory " + dir +
                             "/installs/local-docker/acl: " + dir +
                             " may be written by users or groups its ACL names (mode 0775) and "
                             "has no sticky bit\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Calls(), "");
  EXPECT_FALSE(fs::exists(dir + "/installs"));

  auto unset = RunProcess({"/usr/bin/setfacl", "-b", dir});
  ASSERT_EQ(unset.status, 0) << unset.err;
  auto installed = Run(args, true, "", *ns);
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_TRUE(fs::exists(dir + "/installs/local-docker/acl/install-config.json"));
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

// A home another user could change, with his profile file pointing at his
// server: refused before anything in it is read, and the command fails
// before it connects anywhere, so no server sees the user's key. The user's
// own home, a root-owned one and one of the user's private group are used.
class ForeignHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other users";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
    program = CopyInto(BuiltProgram("velmora"), bin / "programs");
    if (!ExecutableBy(kOther, program)) GTEST_SKIP() << bin.path() << " is out of reach";
  }
  // A home at name owned by uid:gid with mode, holding a profile file that
  // makes the stand-in current (and, with installDir, a local installation).
  std::string Home(const std::string& name, uid_t uid, gid_t gid, mode_t mode,
                   const std::string& installDir = "") {
    const std::string home = place / name;
    fs::create_directories(home);
    std::string toml = "current_profile = \"his\"\n\n[profiles.his]\nserver_url = \"" +
                       server.url("http") + "\"\n";
    if (!installDir.empty()) {
      toml += "install_type = \"local-docker\"\n\n[profiles.his.local_docker]\npath = \"" +
              installDir + "\"\n";
    }
    WriteFile(home + "/config.toml", toml);
    EXPECT_EQ(::chown((home + "/config.toml").c_str(), uid, gid), 0);
    // Readable by whoever may use the home: the owner, his group, or all (root's).
    EXPECT_EQ(::chmod((home + "/config.toml").c_str(), uid == 0        ? 0644
                                                       : (mode & 0020) ? 0660
                                                                       : 0600),
              0);
    EXPECT_EQ(::chown(home.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(home.c_str(), mode), 0);
    return home;
  }
  // velmora args as uid (through setpriv when not root; prefix before it).
  ProcessResult Run(uid_t uid, const std::string& home, std::vector<std::string> args,
                    std::vector<std::string> prefix = {}) {
    args.insert(args.begin(), program);
    if (uid != 0) {
      const std::string id = std::to_string(uid);
      args.insert(args.begin(),
                  {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"});
    }
    args.insert(args.begin(), prefix.begin(), prefix.end());
    EnvMap env = {{"VELMORA_HOME_DIR", home},
                  {"HOME", home},
                  {"VELMORA_API_KEY", "the-users-key"},
                  {"NO_COLOR", "1"}};
    UnsetIn(env, {"VELMORA_SERVER_URL", "VELMORA_PROFILE", "SUDO_USER", "SUDO_UID", "SUDO_GID"});
    return RunProcess(args, {.env = env});
  }
  size_t Requests() { return server.Records().size(); }

  standin::StandIn server;
  TempDir place, bin;
  std::string program;
};

TEST_F(ForeignHome, AnotherUsersHomeIsRefusedBeforeAnyRequest) {
  struct Case {
    std::string name;
    uid_t owner, caller;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"his home, used by root", kOther, 0, 0755,
       "it is owned by uid 65534 with mode 0755, neither the invoking user nor root"},
      {"his home, used by another user", kOther, kCaller, 0755,
       "it is owned by uid 65534 with mode 0755, neither the invoking user nor root"},
      {"a root-owned home anyone may write", 0, kOther, 0777,
       "it is owned by uid 0 with mode 0777, and group or others besides its owner may write to "
       "it"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = Home("h" + std::to_string(n++), c.owner, c.owner, c.mode);
    const std::string refusal = "refusing to use home directory " + home + ": " + c.why;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"space", "list"}, {"profile", "current"}}) {
      auto r = Run(c.caller, home, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
      // Not even the default server is tried.
      EXPECT_EQ(r.err.find("localhost:9090"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Requests(), 0u);
  }
  // His profile file in a home of the user's: refused as well.
  const std::string home = Home("mine", kOther, kOther, 0700);
  ASSERT_EQ(::chown((home + "/config.toml").c_str(), kCaller, kCaller), 0);
  ASSERT_EQ(::chmod((home + "/config.toml").c_str(), 0644), 0);
  auto r = Run(kOther, home, {"space", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing to use profile file " + home +
                       "/config.toml: it is owned by uid 4242 with mode 0644, neither the "
                       "invoking user nor root"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(ForeignHome, TheUsersOwnRootsAndHisPrivateGroupsAreUsed) {
  size_t before = 0;
  auto used = [&](const std::string& what, const ProcessResult& r) {
    SCOPED_TRACE(what);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
    auto records = server.Records();
    ASSERT_EQ(records.size(), ++before);
    EXPECT_EQ(records.back()["metadata"]["x-api-key"][0], "the-users-key");
  };
  used("the user's own home", Run(kOther, Home("own", kOther, kOther, 0700), {"space", "list"}));
  used("a root-owned home", Run(kOther, Home("roots", 0, 0, 0755), {"space", "list"}));

  // A user with a private group, in a user database of the test's own
  // (bind-mounted in a mount namespace: the machine's stays as it is).
  constexpr uid_t kPrivate = 4343;
  WriteFile(bin / "passwd", ReadFile("/etc/passwd") + "pat:x:4343:4343::/nonexistent:/bin/sh\n");
  WriteFile(bin / "group", ReadFile("/etc/group") + "pat:x:4343:\n");
  const std::vector<std::string> ns = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "mount --bind \"$0\" /etc/passwd && mount --bind \"$1\" /etc/group && shift && exec \"$@\"",
      bin / "passwd",
      bin / "group"};
  auto probe = RunProcess({ns[0], ns[1], ns[2], ns[3], ns[4] + "; exit 0", ns[5], ns[6]});
  if (probe.status != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
  const std::string dir = place / "pats-install";
  fs::create_directories(dir);
  WriteFile(
      dir + "/install-config.json",
      "{\"schema_version\": 1, \"install_type\": \"local-docker\", \"profile_name\": \"his\"}");
  ASSERT_EQ(::chown((dir + "/install-config.json").c_str(), kPrivate, kPrivate), 0);
  ASSERT_EQ(::chmod((dir + "/install-config.json").c_str(), 0660), 0);
  ASSERT_EQ(::chown(dir.c_str(), kPrivate, kPrivate), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  const std::string home = Home("pats", kPrivate, kPrivate, 0775, dir);
  used("a home of the user's private group", Run(kPrivate, home, {"space", "list"}, ns));
  auto info = Run(kPrivate, home, {"system", "info"}, ns);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Install Path:    " + dir + "\n"), std::string::npos) << info.out;
  // The same group shared with another user is no private group.
  WriteFile(bin / "passwd", ReadFile(bin / "passwd") + "sam:x:4344:4343::/nonexistent:/bin/sh\n");
  auto shared = Run(kPrivate, home, {"system", "info"}, ns);
  EXPECT_EQ(shared.status, 1);
  EXPECT_NE(shared.err.find("refusing to use home directory " + home +
                            ": it is owned by uid 4343 with mode 0775, and group or others "
                            "besides its owner may write to it"),
            std::string::npos)
      << shared.err;
}

}  // namespace foreign_install_dir_test
}  // namespace velmora::testing
