// State files are read only when they are regular and within the cap; the
// walk below the home under sudo.
#include "state/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "state/install_config.h"
#include "state/state_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::state {
namespace {

using testutil::ModeOf;
using testutil::ScopedEnv;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

TEST(ReadStateFile, OnlyRegularFilesWithinTheCap) {
  ScopedEnv env;
  env.ClearSudo();
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string want;  // content read; "!" + text: refused with that text after the path
  } cases[] = {
      {"a link to an endless device",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "!: it is not a regular file"},
      {"a FIFO nobody writes",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "!: it is not a regular file"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "!: it is not a regular file"},
      {"one byte over the cap",
       [](const std::string& p) { WriteFile(p, std::string(stateFileMaxBytes + 1, 'x')); },
       "!: it is larger than 1048576 bytes"},
      {"exactly the cap",
       [](const std::string& p) { WriteFile(p, std::string(stateFileMaxBytes, 'x')); },
       std::string(stateFileMaxBytes, 'x')},
      {"a link to a regular file",
       [&](const std::string& p) {
         WriteFile(dir / "target", "A=1\n");
         ASSERT_EQ(::symlink((dir / "target").c_str(), p.c_str()), 0);
       },
       "A=1\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("f" + std::to_string(n++));
    c.make(path);
    auto got = ReadStateFile(path);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "refusing to read " + path + c.want.substr(1));
      EXPECT_EQ(got.error().Is(ErrStateFileTooLarge), c.want.find("larger") != std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, c.want);
    }
  }
  // A record is a state file too.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "install-config.json").c_str()), 0);
  auto rec = installconfig::ReadInstallConfig(dir.path());
  ASSERT_FALSE(rec);
  EXPECT_NE(rec.error().message().find("it is not a regular file"), std::string::npos);
}

// Under sudo the walk from the home makes each missing directory the
// caller's; one already there keeps its owner and mode, the program's own
// directories and lock files included.
TEST(OpenStateDir, SudoWalkMakesEachMissingComponentTheCallers) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root";
  TempDir dir;
  ScopedEnv env;
  const std::string home = dir / "home";
  env.Set("VELMORA_HOME_DIR", home);
  env.Set("SUDO_USER", "nobody");
  env.Set("SUDO_UID", "65534");
  env.Set("SUDO_GID", "65534");
  std::filesystem::create_directories(home + "/kept");
  auto opened = OpenStateDir(home + "/kept/a/b", {.create = true, .mode = 0750, .own = true});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Path(), home + "/kept/a/b");
  auto owner = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  };
  // What was there keeps its owner; what the walk made is the caller's.
  EXPECT_EQ(owner(home), 0u);
  EXPECT_EQ(owner(home + "/kept"), 0u);
  EXPECT_EQ(owner(home + "/kept/a"), 65534u);
  EXPECT_EQ(owner(home + "/kept/a/b"), 65534u);
  EXPECT_EQ(ModeOf(home + "/kept/a/b"), 0750);

  // The program's own directory and a lock file in it, made by root before:
  // left as they are.
  std::filesystem::create_directories(home + "/locks");
  ASSERT_EQ(::chmod((home + "/locks").c_str(), 0755), 0);
  WriteFile(home + "/locks/p.lock", "");
  ASSERT_EQ(::chmod((home + "/locks/p.lock").c_str(), 0644), 0);
  auto locks = OpenStateDir(home + "/locks", {.create = true, .mode = 0700, .own = true});
  ASSERT_TRUE(locks) << locks.error().message();
  auto lock = AcquireFileLockIn(*locks, "p.lock", std::chrono::seconds(1));
  ASSERT_TRUE(lock) << lock.error().message();
  auto fresh = AcquireFileLockIn(*locks, "q.lock", std::chrono::seconds(1));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(owner(home + "/locks"), 0u);
  EXPECT_EQ(ModeOf(home + "/locks"), 0755);
  EXPECT_EQ(owner(home + "/locks/p.lock"), 0u);
  EXPECT_EQ(ModeOf(home + "/locks/p.lock"), 0644);
  EXPECT_EQ(owner(home + "/locks/q.lock"), 65534u);

  // Not creating, a missing directory is reported as such.
  auto missing = OpenStateDir(home + "/absent", {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(std::filesystem::exists(home + "/absent"));
}

// An install directory that another user could change is refused, naming
// the component: one owned by that user, one group or others may write
// without the sticky bit, a link of his on the way, or a link that leads
// into his directory.
TEST(CheckInstallDir, NoOtherUserCanChangeAComponent) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to give directories to another user";
  ScopedEnv env;
  env.ClearSudo();
  TempDir dir;
  const std::string d = dir.path();
  auto make = [&](const std::string& name, mode_t mode, uid_t owner) {
    std::filesystem::create_directories(d + "/" + name);
    ASSERT_EQ(::chmod((d + "/" + name).c_str(), mode), 0);
    ASSERT_EQ(::chown((d + "/" + name).c_str(), owner, owner), 0);
  };
  auto link = [&](const std::string& target, const std::string& at, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), (d + "/" + at).c_str()), 0);
    ASSERT_EQ(::lchown((d + "/" + at).c_str(), owner, owner), 0);
  };
  make("sticky", 01777, 0);
  make("sticky/mine", 0700, 0);
  make("group-sticky", 01770, 0);
  make("his", 0755, 65534);
  make("open", 0777, 0);
  make("closed", 0755, 0);
  link(d + "/his", "to-his", 0);
  link(d + "/closed", "his-link", 65534);
  struct Case {
    std::string dir;
    std::string refused;  // "" when the directory may be used
  } cases[] = {
      {"sticky/mine", ""},
      {"sticky/mine/not/made/yet", ""},
      {"group-sticky", ""},
      {"his", d + "/his is owned by uid 65534, neither the caller nor root"},
      {"his/below", d + "/his is owned by uid 65534, neither the caller nor root"},
      {"open/vx", d + "/open may be written by group or others (mode 0777) and has no sticky bit"},
      {"to-his/x", d + "/his is owned by uid 65534, neither the caller nor root"},
      {"his-link/x", d + "/his-link is owned by uid 65534, neither the caller nor root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string path = d + "/" + c.dir;
    auto st = CheckInstallDir(path);
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "refusing to use install directory " + path + ": " + c.refused);
    }
  }
}

// An install record another user could change is refused before it is read,
// naming it with its owner and mode; the caller's own and root's are read.
TEST(InstallRecord, OnlyTheUsersOrRootsIsRead) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root to give files to another user";
  ScopedEnv env;
  env.ClearSudo();
  TempDir dir;
  installconfig::InstallConfig rec;
  rec.SchemaVersion = 1;
  rec.VelmoraImage = "r/img:1";
  ASSERT_TRUE(installconfig::WriteInstallConfig(dir.path(), rec));
  const std::string path = dir / "install-config.json";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool sudo;
    std::string why;  // "" when it is read
  } cases[] = {
      {0, 0, 0600, false, ""},
      {65534, 65534, 0600, true, ""},
      {0, 0, 0644, true, ""},
      {65534, 65534, 0600, false,
       "it is owned by uid 65534 with mode 0600, neither the invoking "
       "user nor root"},
      {0, 65534, 0660, false,
       "it is owned by uid 0 with mode 0660, and group or others besides its owner may write to "
       "it"},
      {0, 0, 0602, false,
       "it is owned by uid 0 with mode 0602, and group or others besides its owner may write to "
       "it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.sudo) {
      env.Set("SUDO_UID", "65534");
      env.Set("SUDO_GID", "65534");
    } else {
      env.ClearSudo();
    }
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto read = installconfig::ReadInstallConfig(dir.path());
    if (c.why.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(read->VelmoraImage, "r/img:1");
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(
          read.error().message().find("refusing to use install record " + path + ": " + c.why),
          std::string::npos)
          << read.error().message();
    }
  }
}

}  // namespace
}  // namespace velmora::state
