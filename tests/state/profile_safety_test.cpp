// The profile file against awkward names, linked dotfiles, deep input, homes
// and files of other users or loose modes, and sudo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "state/profile.h"
#include "state/state_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::state {
namespace {

using testutil::IsRoot;
using testutil::ListDir;
using testutil::ModeOf;
using testutil::ScopedEnv;
using velmora::testing::PathExists;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

constexpr int64_t kNobody = 65534;

struct Owner {
  int64_t uid = -1;
  int64_t gid = -1;
  bool operator==(const Owner&) const = default;
};
Owner OwnerOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid};
}

class ProfileSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearSudo();
    env_.Set("VELMORA_HOME_DIR", home_);
  }
  // The store's options: the variables set above, the messages captured.
  ProfileStoreOptions Opts() { return {.lookupEnv = base::ProcessEnv, .out = &out_, .err = &err_}; }
  void Sudo() {
    env_.Set("SUDO_USER", "nobody");
    env_.Set("SUDO_UID", std::to_string(kNobody));
    env_.Set("SUDO_GID", std::to_string(kNobody));
  }
  static Profile Make(std::string name, std::string url) {
    Profile p;
    p.Name = std::move(name);
    p.ServerURL = std::move(url);
    return p;
  }

  TempDir dir_;
  ScopedEnv env_;
  std::string home_ = dir_ / "home";
  std::string toml_ = home_ + "/config.toml";
  std::ostringstream out_;
  std::ostringstream err_;
};

// Every name the store accepts reads back as itself; the file always parses.
TEST_F(ProfileSafety, AwkwardNamesRoundTrip) {
  const std::vector<std::string> names = {
      "a\tb",    "line\nfeed", "carriage\rreturn", "quo\"te",  "single'quote", "back\\slash",
      "dot.ted", "[bracket",   "bracket]",         "equals=x", "hash#tag",     "sep\u2028arator",
      "ünïcødé", "日本語",     "bell\a",           "del\x7f",  " spaced ",     "",
  };
  auto cfg = GetConfig(Opts());
  ASSERT_TRUE(cfg) << cfg.error().message();
  for (const auto& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    auto st = CreateProfileAndSetCurrent(**cfg, Make(name, "http://h"));
    if (name.empty()) {
      ASSERT_FALSE(st);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    TomlConfig fresh(toml_);
    auto current = GetCurrentProfile(fresh);
    ASSERT_TRUE(current) << current.error().message() << "\n" << ReadFile(toml_);
    EXPECT_EQ(current->Name, name);
    EXPECT_EQ(current->ServerURL, "http://h");
  }
  auto all = GetAllProfiles(**cfg);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), names.size());  // the default profile stands in for ""
}

// A linked profile file (dotfiles kept in a repository) is read through the
// link and its target replaced; a dangling link is a missing file.
TEST_F(ProfileSafety, LinkedProfileFileIsFollowed) {
  std::filesystem::create_directories(home_);
  const std::string repo = dir_ / "dotfiles";
  std::filesystem::create_directories(repo);
  WriteFile(repo + "/velmora.toml",
            "current_profile = \"main\"\n[profiles.main]\nserver_url = \"https://m:1\"\n");
  ASSERT_EQ(::symlink((repo + "/velmora.toml").c_str(), toml_.c_str()), 0);

  auto cfg = GetConfig(Opts());
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto current = GetCurrentProfile(**cfg);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->ServerURL, "https://m:1");
  ASSERT_TRUE(CreateProfileAndSetCurrent(**cfg, Make("second", "https://s:2")));
  EXPECT_TRUE(std::filesystem::is_symlink(toml_));
  EXPECT_NE(ReadFile(repo + "/velmora.toml").find("[profiles.second]"), std::string::npos);
  EXPECT_EQ(ListDir(repo), std::vector<std::string>{"velmora.toml"});

  // Dangling: the store starts over with the default profile, at the target.
  ASSERT_EQ(::unlink(toml_.c_str()), 0);
  ASSERT_EQ(::symlink((repo + "/fresh.toml").c_str(), toml_.c_str()), 0);
  auto again = GetConfig(Opts());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(toml_));
  EXPECT_NE(ReadFile(repo + "/fresh.toml").find("[profiles.default]"), std::string::npos);
}

// Nesting far beyond any real file is a parse error, not a crash.
TEST_F(ProfileSafety, DeepNestingIsAParseError) {
  std::string dotted = "[profiles";
  for (int i = 0; i < 150000; ++i) dotted += ".a";
  dotted += "]\n";
  const std::vector<std::string> cases = {
      dotted,
      "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n",
      "x = " +
          [] {
            std::string s;
            for (int i = 0; i < 50000; ++i) s += "{a=";
            s += "1";
            for (int i = 0; i < 50000; ++i) s += "}";
            return s;
          }() +
          "\n",
  };
  std::filesystem::create_directories(home_);
  for (const auto& text : cases) {
    WriteFile(toml_, text);
    auto cfg = GetConfig(Opts());
    ASSERT_TRUE(cfg);
    auto all = GetAllProfiles(**cfg);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(),
              "failed to parse " + toml_ + ": TOML nesting exceeds 64 levels");
  }
  // Real files with dotted keys, dates and floats are untouched by the limit.
  WriteFile(toml_,
            "current_profile = \"a.b\"  # a comment with [[[ and ...\n"
            "x = 1.5\ny = 1979-05-27T07:32:00.999Z\n"
            "[profiles.\"a.b\"]\nserver_url = \"https://x.y.z:1/a.b\"\n");
  auto cfg = GetConfig(Opts());
  ASSERT_TRUE(cfg);
  auto current = GetCurrentProfile(**cfg);
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->ServerURL, "https://x.y.z:1/a.b");
}

// The profile file holds API keys: a home or profile file another user could
// change is refused before anything is read from it, naming the path, its
// owner and its mode; the lock is private.
TEST_F(ProfileSafety, HomesAndProfileFilesOthersCouldChangeAreRefused) {
  const mode_t old = ::umask(0);
  ASSERT_TRUE(GetConfig(Opts()));
  ::umask(old);
  EXPECT_EQ(ModeOf(toml_ + ".lock"), 0600);
  {
    auto cfg = GetConfig(Opts());
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(CreateProfileAndSetCurrent(**cfg, Make("mine", "https://mine:1")));
  }
  const std::string me = std::to_string(::geteuid());
  const std::string byOthers = ", and group or others besides its owner may write to it";
  struct Case {
    std::string path;
    int64_t uid;  // -1: unchanged
    mode_t mode;
    std::string error;  // "" when the profiles are read
  } cases[] = {
      {home_, -1, 0755, ""},
      {toml_, -1, 0644, ""},
      {home_, -1, 0777,
       "refusing to use home directory " + home_ + ": it is owned by uid " + me +
           " with mode 0777" + byOthers},
      {home_, -1, 0772,
       "refusing to use home directory " + home_ + ": it is owned by uid " + me +
           " with mode 0772" + byOthers},
      {toml_, -1, 0666,
       "refusing to use profile file " + toml_ + ": it is owned by uid " + me + " with mode 0666" +
           byOthers},
      {home_, kNobody, 0700,
       "refusing to use home directory " + home_ +
           ": it is owned by uid 65534 with mode 0700, neither the invoking user nor root"},
      {toml_, kNobody, 0600,
       "refusing to use profile file " + toml_ +
           ": it is owned by uid 65534 with mode 0600, neither the invoking user nor root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.uid >= 0 && !IsRoot()) continue;
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    if (c.uid >= 0) {
      ASSERT_EQ(::chown(c.path.c_str(), c.uid, c.uid), 0);
    }
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    Status read = [&]() -> Status {
      auto cfg = GetConfig(Opts());
      if (!cfg) return std::unexpected(cfg.error());
      auto all = GetAllProfiles(**cfg);
      if (!all) return std::unexpected(all.error());
      if (!all->contains("mine")) return Fail("the profiles were not read");
      return Ok();
    }();
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
    ASSERT_EQ(::chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), before.st_mode & 07777), 0);
  }
  EXPECT_EQ(err_.str(), "");
}

// Run as root for a sudo caller: a linked or foreign home is refused and
// nothing is created; created directories, the file and its lock are handed
// over, parents included.
TEST_F(ProfileSafety, SudoHomeIsCheckedAndHandedOver) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  Sudo();
  const std::string rootOwned = dir_ / "root-owned";
  std::filesystem::create_directories(rootOwned);
  ASSERT_EQ(::symlink(rootOwned.c_str(), home_.c_str()), 0);
  auto linked = GetConfig(Opts());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "refusing to use home directory " + home_ + ": it is a symbolic link");
  EXPECT_TRUE(ListDir(rootOwned).empty());

  const std::string foreign = dir_ / "foreign";
  std::filesystem::create_directories(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
  env_.Set("VELMORA_HOME_DIR", foreign);
  auto other = GetConfig(Opts());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "refusing to use home directory " + foreign +
                ": it is owned by uid 1234 with mode 0755, neither the invoking user nor root");
  EXPECT_TRUE(ListDir(foreign).empty());

  const std::string fresh = dir_ / "user/nested/.velmora";
  env_.Set("VELMORA_HOME_DIR", fresh);
  auto made = GetConfig(Opts());
  ASSERT_TRUE(made) << made.error().message();
  const Owner nobody{kNobody, kNobody};
  for (const std::string& p : {dir_ / "user", dir_ / "user/nested", fresh, fresh + "/config.toml",
                               fresh + "/config.toml.lock"}) {
    EXPECT_EQ(OwnerOf(p), nobody) << p;
  }
  EXPECT_EQ(ModeOf(fresh), 0700);
  EXPECT_EQ(ModeOf(fresh + "/config.toml"), 0600);
  EXPECT_EQ(ModeOf(fresh + "/config.toml.lock"), 0600);

  // Under sudo a linked profile file stays refused.
  ASSERT_EQ(::unlink((fresh + "/config.toml").c_str()), 0);
  WriteFile(dir_ / "elsewhere.toml", "current_profile = \"\"\n");
  ASSERT_EQ(::symlink((dir_ / "elsewhere.toml").c_str(), (fresh + "/config.toml").c_str()), 0);
  auto cfg = GetConfig(Opts());
  ASSERT_TRUE(cfg);
  auto all = GetAllProfiles(**cfg);
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().message().find("refusing to follow a symbolic link"), std::string::npos);
  EXPECT_EQ(OwnerOf(dir_ / "elsewhere.toml"), (Owner{0, 0}));
}

}  // namespace
}  // namespace velmora::state
