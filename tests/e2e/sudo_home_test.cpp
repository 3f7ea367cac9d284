// Root acting for a sudo caller (uid 65534 here) hands the caller only what
// it makes: an existing home and its parents keep their owner and mode,
// whatever the command, a usage error included, and so do the program's own
// directories and lock files already there, on every lifecycle road and an
// install; a home it makes, and the parents it makes for it, are the
// caller's. A later run without sudo names what it cannot use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/installer_env.h"
#include "support/run.h"

namespace velmora::testing {
namespace sudo_home_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

// Serves as the caller's group id as well.
constexpr uid_t kCaller = 65534;

// What must not change about a path. The defaulted comparison covers all three fields, so a
// changed mode counts as much as a changed owner.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const Owner&) const = default;
};

// lstat looks at the path itself and does not follow a symbolic link. A path that is missing gives
// an owner of -1, which equals neither root nor the caller, so the comparisons fail instead of
// passing by accident.
Owner ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// The mode is printed in decimal: a root-owned directory with mode 0755 shows as "0:0 493".
std::string show(const Owner& o) {
  return std::to_string(o.uid) + ":" + std::to_string(o.gid) + " " + std::to_string(o.mode);
}

// Runs the built program as root with the variables sudo would set for the caller, which is how it
// learns whom it acts for. The tests therefore need root but no sudo.
ProcessResult run(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> argv = {BuiltProgram("velmora")};
  argv.insert(argv.end(), args.begin(), args.end());
  Env env = {{"VELMORA_HOME_DIR", home},
             {"SUDO_USER", "nobody"},
             {"SUDO_UID", std::to_string(kCaller)},
             {"SUDO_GID", std::to_string(kCaller)},
             {"VELMORA_PROFILE", std::nullopt},
             {"VELMORA_SERVER_URL", "http://127.0.0.1:1"},
             {"VELMORA_API_KEY", "k"},
             {"NO_COLOR", "1"}};
  return RunProcess(argv, {.env = env});
}

// A mixture of plain, mistyped, local and server commands. The list is static, so the returned
// reference stays valid.
const std::vector<std::vector<std::string>>& commands() {
  static const std::vector<std::vector<std::string>> all = {
      {"version"},
      {"no-such-command"},
      {"memory", "get", "--no-such-flag"},
      {"profile", "list"},
      {"profile", "create", "p", "--server-url", "http://127.0.0.1:1", "--api-key", "k"},
      {"system", "info"},
      {"space", "list"},
  };
  return all;
}

TEST(SudoHome, AnExistingHomeAndItsParentsKeepTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir root;
  const std::string parent = root / "parent";
  const std::string home = parent + "/home";
  fs::create_directories(home);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  // Unlike the parent's 0755, so a run that set the home to a usual mode would be noticed.
  ASSERT_EQ(::chmod(home.c_str(), 0751), 0);
  // Taken before the first command. The directories are not reset between commands, so a change
  // made by any of them shows against this state.
  const Owner homeBefore = ownerOf(home), parentBefore = ownerOf(parent),
              rootBefore = ownerOf(root.path());
  for (const auto& args : commands()) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    // The result is dropped because some of these commands are meant to fail. What counts is the
    // ownership afterwards, checked after each command so that the trace names the one that
    // changed it.
    run(args, home);
    EXPECT_EQ(ownerOf(home), homeBefore) << show(ownerOf(home));
    EXPECT_EQ(ownerOf(parent), parentBefore) << show(ownerOf(parent));
    EXPECT_EQ(ownerOf(root.path()), rootBefore) << show(ownerOf(root.path()));
  }
  // What the commands made inside it is the caller's.
  if (fs::exists(home + "/config.toml")) {
    EXPECT_EQ(ownerOf(home + "/config.toml").uid, kCaller);
  }
}

TEST(SudoHome, AHomeItMakesIsTheCallers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const Owner rootBefore = ownerOf(root.path());
  // Three levels are missing here: made, made/for and made/for/home. The program has to create
  // them all.
  const std::string home = root / "made/for/home";
  // Listing profiles is enough to make the home.
  auto r = run({"profile", "list"}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& made : {root / "made", root / "made/for", home}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(ownerOf(made).uid, kCaller);
    EXPECT_EQ(ownerOf(made).gid, kCaller);
  }
  // The directory above the new ones was there before, so handing over the parents has to stop
  // short of it.
  EXPECT_EQ(ownerOf(root.path()), rootBefore);
}

TEST(SudoHome, ARootOwnedHomeAndLocksKeepOwnerAndModeOnEveryLifecycleRoad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir root, fake;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string home = root / "home";
  const std::string locks = home + "/locks";
  fs::create_directories(locks);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locks.c_str(), 0755), 0);
  // The lock exists before the first command that uses the profile nosuch, so those commands meet
  // a root-owned file and do not make their own.
  WriteFile(locks + "/nosuch.lock", "");
  ASSERT_EQ(::chmod((locks + "/nosuch.lock").c_str(), 0644), 0);
  const std::vector<std::string> kept = {home, locks, locks + "/nosuch.lock"};
  std::map<std::string, Owner> before;
  for (const auto& p : kept) before[p] = ownerOf(p);

  // The two draws may give the same number, so the second is repeated until they differ.
  int rest = FreePort(), grpc = FreePort();
  while (grpc == rest) grpc = FreePort();
  auto install = HandsfreeInstallArgs("alpha", rest, grpc);
  // Appended last on purpose: the loop below recognises the install by its final argument.
  install.insert(install.end(), {"--db-password", "0123456789abcd"});
  // The order matters. The commands for a profile that does not exist run before anything is
  // installed, and stopping and starting alpha needs the install before them.
  const std::vector<std::vector<std::string>> roads = {
      {"system", "stop", "--profile-name", "nosuch"},
      {"system", "start", "--profile-name", "nosuch"},
      {"system", "uninstall", "--yes-delete-data", "--profile-name", "nosuch"},
      {"system", "upgrade", "--skip-cli-check", "--skip-verify", "--profile-name", "nosuch"},
      {"system", "info"},
      install,
      {"system", "stop", "--profile-name", "alpha"},
      {"system", "start", "--profile-name", "alpha"},
      {"system", "info"},
  };
  EnvMap env = InstallerEnv(home, fake.path());
  env["SUDO_USER"] = "nobody";
  env["SUDO_UID"] = std::to_string(kCaller);
  env["SUDO_GID"] = std::to_string(kCaller);
  for (const auto& args : roads) {
    const std::string what = args[1] + (args.size() > 3 ? " " + args.back() : "");
    SCOPED_TRACE(what);
    std::vector<std::string> argv = {BuiltProgram("velmora")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProcess(argv, {.env = env});
    // Success is demanded of the install and of the two commands for alpha. The others may fail,
    // since their profile does not exist, but must still leave the ownership alone.
    if (args.back() == "0123456789abcd" || args.back() == "alpha") {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    for (const auto& p : kept) EXPECT_EQ(ownerOf(p), before[p]) << p << ": " << show(ownerOf(p));
  }
  // What the install made is the caller's.
  EXPECT_EQ(ownerOf(locks + "/alpha.lock").uid, kCaller);
  EXPECT_EQ(ownerOf(home + "/installs").uid, kCaller);
  EXPECT_EQ(ownerOf(home + "/installs/local-docker/alpha").uid, kCaller);
  EXPECT_EQ(ownerOf(home + "/config.toml").uid, kCaller);
  StopFakeStandIns(fake.path());
}

// The caller later, without sudo, finds the program's directory root made:
// the command says which one it cannot use, with its owner and mode.
TEST(SudoHome, ALaterRunWithoutSudoNamesWhatItCannotUse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  TempDir root, bin;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  // The program is copied because the caller may be unable to reach the build directory. The modes
  // set above open the way to the copy, and the test is skipped if uid 65534 still cannot execute
  // it.
  const std::string program = CopyInto(BuiltProgram("velmora"), bin / "programs");
  if (!ExecutableBy(kCaller, program)) GTEST_SKIP() << bin.path() << " is out of reach of 65534";
  const std::string home = root / "home";
  fs::create_directories(home + "/locks");
  // The change of owner is not recursive. The home becomes the caller's while locks stays root's
  // with mode 0700, which is the state the message has to describe.
  ASSERT_EQ(::chown(home.c_str(), kCaller, kCaller), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((home + "/locks").c_str(), 0700), 0);
  const std::string caller = std::to_string(kCaller);
  for (const std::string cmd : {"stop", "start"}) {
    SCOPED_TRACE(cmd);
    // Really becomes the caller before starting the program: user, group and no supplementary
    // groups, so that nothing left over from root opens the directory.
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid",
                                     caller,
                                     "--regid",
                                     caller,
                                     "--clear-groups",
                                     program,
                                     "system",
                                     cmd,
                                     "--profile-name",
                                     "nosuch"};
    Env env = {{"VELMORA_HOME_DIR", home}, {"HOME", home}, {"NO_COLOR", "1"}};
    // An empty optional for each of these, so that no sudo caller and no profile is named to the
    // program.
    for (const char* v : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "VELMORA_PROFILE"}) env[v] = {};
    auto r = RunProcess(argv, {.env = env});
    EXPECT_EQ(r.status, 1);
    // Searched for as a part of the output, so other text may surround it. It has to name the
    // directory, its owner and mode, and the uid that was refused.
    EXPECT_NE(r.err.find("cannot use " + home +
                         "/locks: it is owned by uid 0 with mode 0700, and "
                         "uid 65534 may not write to it"),
              std::string::npos)
        << r.err;
  }
  // The refused runs have changed nothing: the directory is still root's with mode 0700.
  EXPECT_EQ(ownerOf(home + "/locks"), (Owner{0, 0, 0700}));
}

}  // namespace sudo_home_test
}  // namespace velmora::testing
