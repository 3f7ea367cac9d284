// Who may change the home, the profile file and the install records, told
// by every road the system has for it. Write granted by an ACL entry counts
// as write by another user: a file or directory whose access ACL names a user
// or group, with a mask that lets them write, is refused before anything is
// read from it or sent, also where the mode alone would read as the owner's
// private group; the user's own modes, his private group's and entries the
// mask holds back are used. And the home is reached as an output file is: a
// link another user planted in a sticky directory on its way, last or in the
// middle, is refused before any file changes, with or without sudo, while
// the user's own links are followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/support/installer_env.h"
#include "e2e/support/private_group.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace home_access_test {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;
// The user, with a private group of his own in the test's user database.
constexpr uid_t kUser = 4343;

void ownAndMode(const std::string& path, uid_t owner, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

int modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every file below dir with its content, links as their targets: what a
// refused run must leave as it was.
std::string snapshot(const std::string& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto& p = it->path();
    out += p.string() + " " + std::to_string(modeOf(p));
    if (fs::is_symlink(p)) {
      out += " -> " + fs::read_symlink(p).string();
    } else if (fs::is_regular_file(p)) {
      out += " " + ReadFile(p);
    }
    out += "\n";
  }
  return out;
}

class HomeAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "no setfacl (Debian's acl)";
    ASSERT_TRUE(server.ok()) << server.error();
    ASSERT_EQ(::chmod(place.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
    program = CopyInto(BuiltProgram("velmora"), bin / "programs");
    if (!ExecutableBy(kOther, program)) GTEST_SKIP() << bin.path() << " is out of reach";
  }
  // A profile file that makes the stand-in current, with an installation at
  // installDir when one is given.
  std::string Profiles(const std::string& installDir = "") {
    std::string toml = "current_profile = \"mine\"\n\n[profiles.mine]\nserver_url = \"" +
                       server.url("http") + "\"\n";
    if (!installDir.empty()) {
      toml += "install_type = \"local-docker\"\n\n[profiles.mine.local_docker]\npath = \"" +
              installDir + "\"\n";
    }
    return toml;
  }
  // velmora args as uid (through setpriv unless root), under sudo for the
  // user sudoFor when it is not 0, after prefix.
  ProcessResult Run(uid_t uid, uid_t sudoFor, const std::string& home,
                    std::vector<std::string> args, const std::vector<std::string>& prefix = {}) {
    args.insert(args.begin(), program);
    if (uid != 0) {
      const std::string id = std::to_string(uid);
      args.insert(args.begin(),
                  {"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups"});
    }
    args.insert(args.begin(), prefix.begin(), prefix.end());
    EnvMap env = {{"VELMORA_HOME_DIR", home},
                  {"HOME", place.path()},
                  {"VELMORA_API_KEY", "the-users-key"},
                  {"NO_COLOR", "1"}};
    UnsetIn(env, {"VELMORA_SERVER_URL", "VELMORA_PROFILE", "SUDO_USER", "SUDO_UID", "SUDO_GID"});
    if (sudoFor != 0) {
      env["SUDO_USER"] = sudoFor == kUser ? "pat" : "caller";
      env["SUDO_UID"] = std::to_string(sudoFor);
      env["SUDO_GID"] = std::to_string(sudoFor);
    }
    return RunProcess(args, {.env = env});
  }
  size_t Requests() { return server.Records().size(); }

  standin::StandIn server;
  TempDir place, bin;
  std::string program;
};

// Entries added to the home, the profile file, the install record or the
// install directory, as the user, as root and for a sudo caller: refused
// where a named entry may write, whatever the mode shows, used otherwise.
TEST_F(HomeAccess, WriteAnACLGrantsCountsAsAnotherUsers) {
  auto ns = PrivateGroupNamespace(bin.path(), "pat", kUser);
  if (!ns) GTEST_SKIP() << "no mount namespace here: " << ns.error();
  enum Subject { kHome, kProfiles, kRecord, kInstallDir };
  struct Case {
    std::string name;
    bool privateModes;  // 0770 and 0660 instead of 0700 and 0600
    std::string acl;    // setfacl -m; empty: none
    bool refused;
  } cases[] = {
      {"plain modes", false, "", false},
      {"the private group's modes", true, "", false},
      {"a named user who may write", false, "u:65534:rwx", true},
      {"a named group that may write", false, "g:65534:rwx", true},
      {"a named user whose write the mask holds back", false, "u:65534:rwx,m::r-x", false},
      {"the private group's modes with a named user who may only read", true, "u:65534:r-x", true},
  };
  struct Caller {
    std::string name;
    uid_t uid;  // who runs velmora
    bool sudo;
    uid_t owner;  // of the home and the installation
  } callers[] = {
      {"the user", kUser, false, kUser},
      {"root", 0, false, 0},
      {"a sudo caller", 0, true, kUser},
  };
  int n = 0;
  for (const auto& caller : callers) {
    for (Subject subject : {kHome, kProfiles, kRecord, kInstallDir}) {
      for (const auto& c : cases) {
        const std::string tag = std::to_string(n++);
        const std::string home = place / ("home" + tag), inst = place / ("inst" + tag);
        const std::string toml = home + "/config.toml", record = inst + "/install-config.json";
        fs::create_directories(home);
        fs::create_directories(inst);
        WriteFile(toml, Profiles(inst));
        WriteFile(record,
                  "{\"schema_version\": 1, \"install_type\": \"local-docker\", "
                  "\"profile_name\": \"mine\"}");
        const mode_t dirMode = c.privateModes ? 0770 : 0700;
        const mode_t fileMode = c.privateModes ? 0660 : 0600;
        ownAndMode(home, caller.owner, dirMode);
        ownAndMode(toml, caller.owner, fileMode);
        ownAndMode(inst, caller.owner, dirMode);
        ownAndMode(record, caller.owner, fileMode);
        const std::string target = subject == kHome       ? home
                                   : subject == kProfiles ? toml
                                   : subject == kRecord   ? record
                                                          : inst;
        SCOPED_TRACE(caller.name + ", " + c.name + " on " + target);
        if (!c.acl.empty()) {
          auto set = RunProcess({"/usr/bin/setfacl", "-m", c.acl, target});
          ASSERT_EQ(set.status, 0) << set.err;
        }
        const std::string mode = fmt::format("{:04o}", modeOf(target));
        const std::string own = std::to_string(caller.owner);
        std::string refusal;
        if (subject == kHome || subject == kProfiles) {
          refusal = "refusing to use " +
                    std::string(subject == kHome ? "home directory " : "profile file ") + target +
                    ": it is owned by uid " + own + " with mode " + mode +
                    ", and users or groups its ACL names may write to it";
        } else if (subject == kRecord) {
          refusal = "refusing to use install record " + target + ": it is owned by uid " + own +
                    " with mode " + mode + ", and users or groups its ACL names may write to it";
        } else {
          refusal = "refusing to use install directory " + inst + ": " + inst +
                    " may be written by users or groups its ACL names (mode " + mode +
                    ") and has no sticky bit";
        }
        const size_t before = Requests();
        const auto r =
            subject == kHome || subject == kProfiles
                ? Run(caller.uid, caller.sudo ? kUser : 0, home, {"space", "list"}, *ns)
                : Run(caller.uid, caller.sudo ? kUser : 0, home, {"system", "info"}, *ns);
        if (c.refused) {
          EXPECT_EQ(r.status, 1) << r.out << r.err;
          EXPECT_NE(r.err.find(refusal + "\n"), std::string::npos) << r.err;
          EXPECT_EQ(Requests(), before);
        } else {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(r.err.find("refusing"), std::string::npos) << r.err;
          if (subject == kHome || subject == kProfiles) {
            auto records = server.Records();
            ASSERT_EQ(records.size(), before + 1);
            EXPECT_EQ(records.back()["metadata"]["x-api-key"][0], "the-users-key");
          } else {
            EXPECT_NE(r.out.find("Install Path:    " + inst + "\n"), std::string::npos) << r.out;
          }
        }
      }
    }
  }
}

// A default ACL on the home hands its named entries to every new file: the
// profile file the program makes there keeps them powerless (its mode holds
// the mask at nothing) and is used; one another program made there with its
// group allowed to write is refused.
TEST_F(HomeAccess, AFileThatInheritsADefaultACL) {
  auto ns = PrivateGroupNamespace(bin.path(), "pat", kUser);
  if (!ns) GTEST_SKIP() << "no mount namespace here: " << ns.error();
  struct Caller {
    std::string name;
    uid_t uid;
    bool sudo;
    uid_t owner;
  } callers[] = {
      {"the user", kUser, false, kUser},
      {"root", 0, false, 0},
      {"a sudo caller", 0, true, kUser},
  };
  int n = 0;
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.name);
    const std::string home = place / ("home" + std::to_string(n++));
    const std::string toml = home + "/config.toml";
    fs::create_directories(home);
    ownAndMode(home, caller.owner, 0700);
    auto set = RunProcess({"/usr/bin/setfacl", "-d", "-m", "u:65534:rwx", home});
    ASSERT_EQ(set.status, 0) << set.err;

    auto made = Run(caller.uid, caller.sudo ? kUser : 0, home,
                    {"profile", "create", "mine", "--url", server.url("http")}, *ns);
    ASSERT_EQ(made.status, 0) << made.err;
    auto acl = RunProcess({"/usr/bin/getfacl", "-cpn", toml});
    EXPECT_NE(acl.out.find("user:65534:rwx\t#effective:---"), std::string::npos) << acl.out;
    const size_t before = Requests();
    auto used = Run(caller.uid, caller.sudo ? kUser : 0, home, {"space", "list"}, *ns);
    EXPECT_EQ(used.status, 0) << used.err;
    EXPECT_EQ(Requests(), before + 1);

    // Made by another program whose umask lets the group write.
    ASSERT_EQ(::unlink(toml.c_str()), 0);
    const int fd = ::open(toml.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    WriteFile(toml, Profiles());
    ownAndMode(toml, caller.owner, 0660);
    auto refused = Run(caller.uid, caller.sudo ? kUser : 0, home, {"space", "list"}, *ns);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("refusing to use profile file " + toml + ": it is owned by uid " +
                               std::to_string(caller.owner) +
                               " with mode 0660, and users or groups its ACL names may write to "
                               "it\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(Requests(), before + 1);
  }
}

// Links on the way to the home. In a sticky directory anyone may write (as
// /tmp), another user planted links to the user's project directory, to her
// home, and to her own directory above both; as the home, or on the way to
// it, each is refused before any file changes, for the user and under sudo.
// Her own links there are followed.
TEST_F(HomeAccess, AnotherUsersLinkOnTheWayToTheHomeIsRefused) {
  constexpr uid_t kAlice = 4242;
  const std::string sticky = place / "tmp";
  fs::create_directories(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string alice = place / "alice";
  const std::string proj = alice + "/proj", velmora = alice + "/.velmora";
  fs::create_directories(proj);
  fs::create_directories(velmora);
  WriteFile(proj + "/config.toml", "[tool]\nkeys = [\"kept\"]\n");
  WriteFile(velmora + "/config.toml", Profiles());
  for (const std::string& p : {alice, proj, velmora, proj + "/config.toml"}) {
    ownAndMode(p, kAlice, fs::is_directory(p) ? 0755 : 0644);
  }
  ownAndMode(velmora, kAlice, 0700);
  ownAndMode(velmora + "/config.toml", kAlice, 0600);
  auto link = [&](const std::string& name, const std::string& to, uid_t owner) {
    const std::string at = sticky + "/" + name;
    EXPECT_EQ(::symlink(to.c_str(), at.c_str()), 0) << at;
    EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
    return at;
  };
  const std::string toProj = link("vh", proj, kOther);
  const std::string toHome = link("vh2", velmora, kOther);
  const std::string toAlice = link("va", alice, kOther);
  const std::string ownToHome = link("mine", velmora, kAlice);
  const std::string ownToAlice = link("minedir", alice, kAlice);

  struct Case {
    std::string name;
    std::string home;  // VELMORA_HOME_DIR
    std::string link;  // the link refused
  } cases[] = {
      {"his link to her project as the home", toProj, toProj},
      {"his link to her home as the home", toHome, toHome},
      {"his link to her directory on the way to her project", toAlice + "/proj", toAlice},
      {"his link to her directory on the way to her home", toAlice + "/.velmora", toAlice},
  };
  const std::string why =
      ": it is owned by uid 65534, in a sticky directory others may write, and neither by you nor "
      "by the directory's owner";
  const std::vector<std::vector<std::string>> commands = {
      {"profile", "create", "ci", "--url", "http://127.0.0.1:9"}, {"space", "list"}};
  const std::string before = snapshot(alice);
  for (bool sudo : {false, true}) {
    for (const auto& c : cases) {
      for (const auto& args : commands) {
        SCOPED_TRACE(c.name + ": " + args[0] + (sudo ? " under sudo" : ""));
        // Under sudo a home that is itself a link is refused as such.
        const std::string refusal =
            sudo && c.home == c.link
                ? "refusing to use home directory " + c.home + ": it is a symbolic link"
                : "refusing to use home directory " + c.home +
                      ": refusing to follow symbolic link " + c.link + why;
        auto r = sudo ? Run(0, kAlice, c.home, args) : Run(kAlice, 0, c.home, args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
        EXPECT_EQ(Requests(), 0u);
        EXPECT_EQ(snapshot(alice), before);
      }
    }
  }
  // Hers are followed: as the home for her alone (under sudo a home that is
  // a link stays refused), on the way to it for both.
  struct Own {
    std::string home;
    bool sudo;
  } own[] = {
      {ownToHome, false}, {ownToAlice + "/.velmora", false}, {ownToAlice + "/.velmora", true}};
  size_t requests = 0;
  for (const auto& o : own) {
    SCOPED_TRACE(o.home + (o.sudo ? " under sudo" : ""));
    auto r = o.sudo ? Run(0, kAlice, o.home, {"space", "list"})
                    : Run(kAlice, 0, o.home, {"space", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto records = server.Records();
    ASSERT_EQ(records.size(), ++requests);
    EXPECT_EQ(records.back()["metadata"]["x-api-key"][0], "the-users-key");
  }
}

}  // namespace home_access_test
}  // namespace velmora::testing
