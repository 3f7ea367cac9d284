/*
 * Runs the state file functions against real directories, links, locks and child processes, from
 * finding the invoking user and home directory up to transactional updates of a file. Tests that
 * depend on the environment clear the sudo variables first and then set only what the case needs,
 * so the result does not change when the suite itself runs under sudo. Error messages are largely
 * compared word for word, which makes their wording part of what is checked. Tests that need root
 * or a mount namespace skip themselves where these are lacking.
 */
#include "state/files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state/state_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::state {
namespace {

using testutil::ListDir;
using testutil::ModeOf;
using testutil::ScopedEnv;
using velmora::testing::PathExists;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// A fake `getent` first on the search path, answering every query with
// `output` (and exit status `status`).
void InstallFakeGetent(ScopedEnv& env, const TempDir& dir, const std::string& output,
                       int status = 0) {
  // The script must lie in a directory of its own that can be put on the search path.
  const std::string bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // The output stands between single quotes in the script, so it may contain newlines but no
  // single quote. Printing it through '%s' keeps percent signs and backslashes as they are and
  // adds no newline at the end.
  WriteFile(bin + "/getent",
            "#!/bin/sh\nprintf '%s' '" + output + "'\nexit " + std::to_string(status) + "\n");
  ::chmod((bin + "/getent").c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The old path is kept behind the new directory, so other commands are still found.
  env.Set("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

// ---- home directory and invoking user -------------------------------------

TEST(ResolveVelmoraHomeDirTest, EnvironmentVariableWinsUnchanged) {
  ScopedEnv env;
  env.ClearSudo();
  // A relative path, a trailing slash and dot segments would each come out different if the value
  // were made absolute or normalized, so equality proves that it is passed through as it stands.
  for (const char* v : {"relative/dir", "/abs/dir/", "./x/../y"}) {
    env.Set("VELMORA_HOME_DIR", v);
    auto home = ResolveVelmoraHomeDir(base::ProcessEnv);
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(*home, v);
  }
}

TEST(ResolveVelmoraHomeDirTest, EmptyVariableCountsAsUnset) {
  ScopedEnv env;
  env.ClearSudo();
  // Set but empty, which must lead on to HOME instead of giving an empty home directory.
  env.Set("VELMORA_HOME_DIR", "");
  env.Set("HOME", "/home/someone");
  auto home = ResolveVelmoraHomeDir(base::ProcessEnv);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, "/home/someone/.velmora");
}

TEST(ResolveVelmoraHomeDirTest, SudoCallerHome) {
  // root is in every user database, with home /root.
  struct Case {
    // Labels the case in failure output; a null in either of the other two fields leaves that
    // variable unset.
    const char* name;
    const char* sudoUser;
    const char* sudoUID;
  };
  const Case cases[] = {
      {"by name", "root", nullptr},
      {"unknown name falls back to the ID", "no-such-user-velmora", "0"},
      {"ID alone", nullptr, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.ClearSudo();
    env.Unset("VELMORA_HOME_DIR");
    // Differs from the expected answer on purpose: a result below /home/own would mean that the
    // sudo caller was not looked up.
    env.Set("HOME", "/home/own");
    if (c.sudoUser != nullptr) env.Set("SUDO_USER", c.sudoUser);
    if (c.sudoUID != nullptr) env.Set("SUDO_UID", c.sudoUID);
    auto home = ResolveVelmoraHomeDir(base::ProcessEnv);
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(*home, "/root/.velmora");
  }
}

TEST(ResolveVelmoraHomeDirTest, UnknownSudoUserFallsBackToOwnHome) {
  TempDir dir;
  ScopedEnv env;
  env.ClearSudo();
  env.Unset("VELMORA_HOME_DIR");
  // Exit status 2 is how getent reports a key that it did not find. The fake also keeps the
  // machine's own user directory out of the test.
  InstallFakeGetent(env, dir, "", 2);
  env.Set("HOME", "/home/own");
  // Neither the name nor the ID leads to a user, so both lookups must fail before HOME is used.
  env.Set("SUDO_USER", "no-such-user-velmora");
  env.Set("SUDO_UID", "3999999");
  auto home = ResolveVelmoraHomeDir(base::ProcessEnv);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, "/home/own/.velmora");
}

TEST(ResolveVelmoraHomeDirTest, GetentAnswerForUnknownUser) {
  struct Case {
    const char* output;
    const char* want;
  };
  // The first answer has leading blanks and a second record, whose /other must not be picked. The
  // second has only six fields, yet /srv/ghost is still the second-to-last, so only a check of the
  // field count rejects it.
  const Case cases[] = {
      // The home directory is the second-to-last of seven fields.
      {"  ghost:x:4242:4242:Ghost User:/srv/ghost:/bin/sh\nsecond:x:1:1::/other:/bin/sh\n",
       "/srv/ghost/.velmora"},
      // Too few fields, or an empty home field: no answer, own home.
      {"ghost:x:4242:4242:/srv/ghost:/bin/sh", "/home/own/.velmora"},
      {"ghost:x:4242:4242:Ghost::/bin/sh", "/home/own/.velmora"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    TempDir dir;
    ScopedEnv env;
    env.ClearSudo();
    env.Unset("VELMORA_HOME_DIR");
    InstallFakeGetent(env, dir, c.output);
    env.Set("HOME", "/home/own");
    env.Set("SUDO_USER", "no-such-user-velmora");
    // SUDO_UID stays unset, so the fake's answer for the name is the only source of a sudo
    // caller's home.
    auto home = ResolveVelmoraHomeDir(base::ProcessEnv);
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(*home, c.want);
  }
}

TEST(ResolveInvokingUserTest, NotUnderSudo) {
  ScopedEnv env;
  env.ClearSudo();
  env.Set("HOME", "/home/alice");
  env.Set("USER", "alice");
  auto u = ResolveInvokingUser(base::ProcessEnv);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Username, "alice");
  // Outside sudo the numeric IDs come from the process itself, while name and home come from the
  // variables set above.
  EXPECT_EQ(u->UID, static_cast<int64_t>(::getuid()));
  EXPECT_EQ(u->GID, static_cast<int64_t>(::getgid()));
  EXPECT_EQ(u->Home, "/home/alice");
  EXPECT_FALSE(u->UnderSudo);
}

TEST(ResolveInvokingUserTest, UnderSudo) {
  ScopedEnv env;
  env.ClearSudo();
  // The sudo caller's home must come from the user database, so this value must not appear in the
  // result.
  env.Set("HOME", "/home/own");
  env.Set("SUDO_UID", "0");
  env.Set("SUDO_GID", "0");
  auto u = ResolveInvokingUser(base::ProcessEnv);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Username, "root");  // looked up from SUDO_UID
  EXPECT_EQ(u->UID, 0);
  EXPECT_EQ(u->GID, 0);
  EXPECT_EQ(u->Home, "/root");
  EXPECT_TRUE(u->UnderSudo);
}

// The caller's lookup is the whole environment these read: a sudo caller it
// gives counts even though the process's own environment has none, and the
// process's own variables are not consulted.
TEST(ResolveInvokingUserTest, ReadsOnlyTheCallersLookup) {
  ScopedEnv env;
  env.ClearSudo();
  // These three values are traps: each differs from what the lookup leads to, so a read of the
  // process environment would show in the results.
  env.Set("VELMORA_HOME_DIR", "/from/the/process");
  env.Set("HOME", "/home/process");
  env.Set("USER", "process-user");
  const std::map<std::string, std::string> vars = {
      {"SUDO_UID", "0"}, {"SUDO_GID", "0"}, {"HOME", "/home/own"}};
  const base::EnvLookup lookup = [&vars](const char* name) {
    // A variable missing from the map reads as the empty string, which the functions treat as
    // unset.
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  auto u = ResolveInvokingUser(lookup);
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->UnderSudo);
  EXPECT_EQ(u->UID, 0);
  EXPECT_EQ(u->Username, "root");
  EXPECT_EQ(u->Home, "/root");
  auto home = ResolveVelmoraHomeDir(lookup);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, "/root/.velmora");

  // A second lookup that knows only HOME. With no sudo variables in it the caller is the process's
  // own user.
  const base::EnvLookup own = [](const char* name) {
    return std::string_view(name) == "HOME" ? "/home/own" : "";
  };
  u = ResolveInvokingUser(own);
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->UnderSudo);
  EXPECT_EQ(u->Home, "/home/own");
  // The name found without USER depends on the machine, so the test can only require that it is
  // not the one planted in the process environment.
  EXPECT_NE(u->Username, "process-user");
  home = ResolveVelmoraHomeDir(own);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, "/home/own/.velmora");
}

TEST(ResolveInvokingUserTest, NonNumericSudoUID) {
  TempDir dir;
  ScopedEnv env;
  env.ClearSudo();
  // Makes the name lookup fail too, so no part of the answer can come from a user database.
  InstallFakeGetent(env, dir, "", 2);
  env.Set("HOME", "/home/own");
  env.Set("SUDO_USER", "bob-not-in-db");
  env.Set("SUDO_UID", "abc");
  env.Set("SUDO_GID", "1000");
  auto u = ResolveInvokingUser(base::ProcessEnv);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Username, "bob-not-in-db");
  // The unreadable UID leaves 0 while the GID is still read on its own. UnderSudo is false, so
  // this 0 must not be taken to mean that root called sudo.
  EXPECT_EQ(u->UID, 0);
  EXPECT_EQ(u->GID, 1000);
  EXPECT_FALSE(u->UnderSudo);
  EXPECT_EQ(u->Home, "/home/own");

  // The same value that is tolerated above is an error here. The path does not exist, yet the
  // message is about the number, so parsing comes before any access to the file.
  auto st = ChownToSudoUser(dir / "anything");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "parsing \"abc\": invalid syntax");
}

// ---- ownership hand-over --------------------------------------------------

TEST(ChownTest, NoSudoVariablesIsANoOp) {
  TempDir dir;
  ScopedEnv env;
  env.ClearSudo();
  env.Set("SUDO_UID", "12345");  // SUDO_GID missing: still nothing to do
  // Changing the owner of a missing path would fail, so success shows that nothing was attempted.
  EXPECT_TRUE(ChownToSudoUser(dir / "missing").has_value());
  EXPECT_TRUE(ChownRecursiveToSudoUser(dir / "missing").has_value());
}

class RootChownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all.
    if (!testutil::IsRoot()) GTEST_SKIP() << "changing owners needs root";
    env_.ClearSudo();
    // UID and GID differ, so a mix-up of the two would be noticed.
    env_.Set("SUDO_UID", "12345");
    env_.Set("SUDO_GID", "23456");
  }
  // Uses lstat to get the owner of a link itself, not of what it points to. A failure is reported
  // with EXPECT because ASSERT cannot be used in a function that returns a value.
  static std::pair<uid_t, gid_t> OwnerOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(RootChownTest, HandsFileToSudoCaller) {
  WriteFile(dir_ / "f", "x");
  ASSERT_TRUE(ChownToSudoUser(dir_ / "f").has_value());
  EXPECT_EQ(OwnerOf(dir_ / "f"), std::make_pair(uid_t{12345}, gid_t{23456}));
}

TEST_F(RootChownTest, SymlinkIsRefusedAndItsTargetKept) {
  WriteFile(dir_ / "target", "x");
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str()), 0);
  auto st = ChownToSudoUser(dir_ / "link");
  ASSERT_FALSE(st.has_value());
  // The file was created by root, so 0:0 means its owner is unchanged.
  EXPECT_EQ(OwnerOf(dir_ / "target"), std::make_pair(uid_t{0}, gid_t{0}));
}

TEST_F(RootChownTest, RecursiveChangesLinksButNeverTheirTargets) {
  // Lies beside the tree and is reachable from it only through the two links, so any change of
  // owner in it means that a link was followed.
  TempDir outside;
  WriteFile(outside / "secret", "s");
  std::filesystem::create_directories(dir_ / "tree/sub");
  WriteFile(dir_ / "tree/sub/file", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "tree/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (dir_ / "tree/sub/filelink").c_str()), 0);

  ASSERT_TRUE(ChownRecursiveToSudoUser(dir_ / "tree").has_value());
  const auto handed = std::make_pair(uid_t{12345}, gid_t{23456});
  // The links are in the list as well: they are handed over themselves, which OwnerOf can see
  // because it does not follow them.
  for (const char* p : {"tree", "tree/sub", "tree/sub/file", "tree/dirlink", "tree/sub/filelink"}) {
    EXPECT_EQ(OwnerOf(dir_ / p), handed) << p;
  }
  EXPECT_EQ(OwnerOf(outside.path()), std::make_pair(uid_t{0}, gid_t{0}));
  EXPECT_EQ(OwnerOf(outside / "secret"), std::make_pair(uid_t{0}, gid_t{0}));
}

// ---- file checks ------------------------------------------------------------

TEST(FileChecksTest, ExistsAndReadable) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  std::filesystem::create_directories(dir / "sub");

  // FileExists has three outcomes: true, false for a missing path, and an error for a directory or
  // a failed check. FileIsReadable treats a missing path as an error too.
  auto file = FileExists(dir / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(*file);
  EXPECT_TRUE(FileIsReadable(dir / "file").has_value());

  auto missing = FileExists(dir / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  auto st = FileIsReadable(dir / "missing");
  ASSERT_FALSE(st.has_value());
  // The slash binds tighter than the plus, so the path is joined first and then appended to the
  // text.
  EXPECT_EQ(st.error().message(), "file does not exist: " + dir / "missing");

  for (auto res : {FileExists(dir / "sub").error(), FileIsReadable(dir / "sub").error()}) {
    EXPECT_EQ(res.message(), "path is a directory, not a file");
  }

  // A path that runs through a regular file fails with "not a directory", which must come out as
  // an error and not as a plain "does not exist".
  auto under = FileExists(dir / "file/below");
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().message(),
            "failed to check file: stat " + dir / "file/below" + ": not a directory");
}

TEST(FileChecksTest, UnreadableFile) {
  if (testutil::IsRoot()) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  WriteFile(dir / "file", "x");
  ::chmod((dir / "file").c_str(), 0);
  auto st = FileIsReadable(dir / "file");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "file is not readable: open " + dir / "file" + ": permission denied");
}

// ---- locks --------------------------------------------------------------------

TEST(AcquireFileLockTest, TakenReleasedAndRetaken) {
  TempDir dir;
  const std::string lock = dir / "x.lock";
  // The result holds the release function; the lock stays taken until that is called or dropped.
  auto first = AcquireFileLock(lock, std::chrono::seconds(1));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(ModeOf(lock), 0600);

  // A second open of the lock file conflicts, even within one process.
  const auto start = std::chrono::steady_clock::now();
  auto second = AcquireFileLock(lock, std::chrono::milliseconds(600));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another velmora operation is already in progress (lock " +
                                          lock + " held; waited 600ms)");
  // The lower bound shows that the whole timeout was used before giving up; the upper one leaves
  // 900 ms of slack for polling and a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));

  (*first)();
  (*first)();  // a second call does nothing
  // Succeeds only if the calls above really gave up the lock, since an existing lock file alone
  // does not count as held.
  auto third = AcquireFileLock(lock, std::chrono::milliseconds(100));
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(PathExists(lock));  // the lock file stays
}

TEST(AcquireFileLockTest, ReleasedWhenDropped) {
  TempDir dir;
  {
    // Nothing calls the release function here; leaving the block destroys it, and that alone must
    // free the lock.
    auto held = AcquireFileLock(dir / "x.lock", std::chrono::seconds(1));
    ASSERT_TRUE(held.has_value());
  }
  EXPECT_TRUE(AcquireFileLock(dir / "x.lock", std::chrono::milliseconds(50)).has_value());
}

TEST(AcquireFileLockTest, Failures) {
  TempDir dir;
  // Exists so that the link below is not dangling and the refusal can only be due to the link
  // itself.
  WriteFile(dir / "target", "");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link.lock").c_str()), 0);
  struct Case {
    std::string lock;
    std::chrono::nanoseconds timeout;
    std::string want;
  };
  // The last two cases allow ten seconds, yet must fail within the 200 ms checked below: a failed
  // open is reported at once and not retried until the timeout.
  const Case cases[] = {
      // A timeout of zero fails at once, even on a free lock.
      {dir / "free.lock", std::chrono::nanoseconds(0),
       "another velmora operation is already in progress (lock " + dir / "free.lock" +
           " held; waited 0s)"},
      {dir / "no/such/dir.lock", std::chrono::seconds(10),
       "failed to acquire lock " + dir / "no/such/dir.lock" + ": open " + dir / "no/such/dir.lock" +
           ": no such file or directory"},
      {dir / "link.lock", std::chrono::seconds(10),
       "failed to acquire lock " + dir / "link.lock" + ": open " + dir / "link.lock" +
           ": refusing to follow a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    const auto start = std::chrono::steady_clock::now();
    auto r = AcquireFileLock(c.lock, c.timeout);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
  // With a timeout of zero the lock file is not even created.
  EXPECT_FALSE(PathExists(dir / "free.lock"));
}

// ---- atomic writes -------------------------------------------------------------

class AtomicWriteTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(AtomicWriteTest, ReplacesFileWithMode) {
  const std::string path = dir_ / "data.json";
  // Longer than the new content, so writing over the old bytes without truncating would leave a
  // visible tail.
  WriteFile(path, "old content that is longer");
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0640).has_value());
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0640);
  // Only the final name remains, so no temporary file was left beside it.
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"data.json"});
}

TEST_F(AtomicWriteTest, InjectedFailureAtEveryStepKeepsOldFile) {
  const std::string path = dir_ / "data.json";
  // Each step has its own message, with the injected "boom" as the cause at its end.
  const std::pair<const char*, std::string> cases[] = {
      {"write", "failed to write temp file for " + path + ": boom"},
      {"sync", "failed to sync temp file for " + path + ": boom"},
      {"chmod", "failed to set mode on temp file for " + path + ": boom"},
      {"close", "failed to close temp file for " + path + ": boom"},
      {"rename", "failed to rename temp file into " + path + ": boom"},
  };
  for (const auto& [step, want] : cases) {
    SCOPED_TRACE(step);
    // Restores the starting state, so each round is judged on its own.
    WriteFile(path, "old");
    std::vector<std::string> asked;
    // Called with the name of a step; it notes the name and fails only at the chosen one. For
    // "chmod" the last name noted must be "chmod", which shows that "close" and "rename" were not
    // tried.
    auto failPoint = [&, s = std::string(step)](std::string_view at) -> Status {
      asked.emplace_back(at);
      if (at == s) return Fail("boom");
      return Ok();
    };
    auto st = WriteFileAtomic(path, "new", 0600, {.failPoint = failPoint});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(asked.back(), step);  // no later step is reached
    EXPECT_EQ(ReadFile(path), "old");
    EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"data.json"});
  }
}

TEST_F(AtomicWriteTest, RealFailures) {
  auto st = WriteFileAtomic(dir_ / "missing/f", "x", 0600);
  ASSERT_FALSE(st.has_value());
  // Only the start of the message is compared; what follows "open " is left free.
  EXPECT_TRUE(st.error().message().starts_with("failed to create temp file for " +
                                               dir_ / "missing/f" + ": open "))
      << st.error().message();

  // A regular file cannot be renamed onto a directory, so this fails at the last step, when the
  // temporary file has already been written and has to be removed again.
  std::filesystem::create_directories(dir_ / "occupied/inner");
  st = WriteFileAtomic(dir_ / "occupied", "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("failed to rename temp file into " +
                                               dir_ / "occupied" + ": rename "))
      << st.error().message();
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"occupied"});
}

// ---- TxFile ----------------------------------------------------------------------

class TxFileTest : public ::testing::Test {
 protected:
  // Under sudo the files would be handed to the caller and a linked state file refused, so tests
  // that want this set the variables themselves.
  void SetUp() override { env_.ClearSudo(); }

  TempDir dir_;
  ScopedEnv env_;
  // Members are initialized in the order declared: path_ needs dir_, and tx_ needs path_.
  std::string path_ = dir_ / "state.toml";
  TxFile tx_ = NewTxFile(path_, 0600, std::chrono::seconds(2));
};

TEST_F(TxFileTest, Paths) {
  EXPECT_EQ(tx_.Path(), path_);
  EXPECT_EQ(tx_.LockPath(), path_ + ".lock");
}

TEST_F(TxFileTest, AbsentAndEmptyStayDistinct) {
  // Collects what each Update passes to its callback, while the callback writes an empty file each
  // time.
  std::vector<FileContent> seen;
  auto record = [&](const FileContent& old) -> Result<std::string> {
    seen.push_back(old);
    return std::string("");
  };
  ASSERT_TRUE(tx_.Update(record).has_value());  // missing: absent, creates the file
  EXPECT_EQ(ModeOf(path_), 0600);
  ASSERT_TRUE(tx_.Update(record).has_value());  // now present and empty
  ASSERT_EQ(seen.size(), 2u);
  // The first call saw no file at all, the second an empty one: no value is not the same as an
  // empty string.
  EXPECT_FALSE(seen[0].has_value());
  ASSERT_TRUE(seen[1].has_value());
  EXPECT_EQ(*seen[1], "");

  // A starting value that the file never holds, so the checks below prove that the callback ran.
  FileContent viewed = "sentinel";
  ASSERT_TRUE(tx_.View([&](const FileContent& c) {
                   viewed = c;
                   return Ok();
                 })
                  .has_value());
  ASSERT_TRUE(viewed.has_value());
  EXPECT_EQ(*viewed, "");
}

TEST_F(TxFileTest, ViewOfMissingFileCreatesNothing) {
  FileContent viewed = "sentinel";
  ASSERT_TRUE(tx_.View([&](const FileContent& c) {
                   viewed = c;
                   return Ok();
                 })
                  .has_value());
  EXPECT_FALSE(viewed.has_value());
  // Not even the lock file appears, unlike with Update, which leaves one behind.
  EXPECT_TRUE(ListDir(dir_.path()).empty());
  // An error from the callback is passed on with its message unchanged.
  auto st = tx_.View([](const FileContent&) { return Status(Fail("read failed")); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "read failed");
}

TEST_F(TxFileTest, MutateErrorLeavesFileUnchangedAndLockFree) {
  // The length is given because of the zero byte: 5 + 1 + 5 + 1 = 12, whereas a plain C string
  // would end after "exact".
  WriteFile(path_, std::string("exact\0bytes\n", 12));
  const std::string before = ReadFile(path_);
  auto st = tx_.Update([](const FileContent&) -> Result<std::string> { return Fail("no way"); });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no way");
  EXPECT_EQ(ReadFile(path_), before);
  // If the failed Update still held the lock, this would run into its 50 ms timeout.
  EXPECT_TRUE(AcquireFileLock(tx_.LockPath(), std::chrono::milliseconds(50)).has_value());
}

TEST_F(TxFileTest, WriteFailureLeavesOldFileAndNoTemp) {
  WriteFile(path_, "old");
  // Fails at the last step only, when the new content is already complete in the temporary file.
  auto failPoint = [](std::string_view at) -> Status {
    return at == "rename" ? Status(Fail("injected")) : Ok();
  };
  // A second TxFile on the same path, because the failure hook is given at construction; both
  // share one lock path.
  const TxFile tx = NewTxFile(path_, 0600, std::chrono::seconds(2), {.failPoint = failPoint});
  auto st = tx.Update([](const FileContent&) -> Result<std::string> { return "new"; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to rename temp file into " + path_ + ": injected");
  EXPECT_EQ(ReadFile(path_), "old");
  // The lock file is meant to stay; a leftover temporary file would show up as a third name.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"state.toml", "state.toml.lock"}));
  EXPECT_TRUE(AcquireFileLock(tx_.LockPath(), std::chrono::milliseconds(50)).has_value());
}

TEST_F(TxFileTest, SweepsLeftoverTempsOfThisFileOnly) {
  WriteFile(path_, "old");
  // Leftovers as an interrupted write would leave them. The first two carry this file's name, one
  // of them with an empty suffix, and must go; the third belongs to another file and must stay.
  WriteFile(dir_ / ".tmp-state.toml-123456", "partial");
  WriteFile(dir_ / ".tmp-state.toml-", "partial");
  WriteFile(dir_ / ".tmp-other.toml-123456", "someone else's");
  ASSERT_TRUE(
      tx_.Update([](const FileContent& old) -> Result<std::string> { return *old + "+new"; })
          .has_value());
  EXPECT_EQ(ReadFile(path_), "old+new");
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{".tmp-other.toml-123456", "state.toml", "state.toml.lock"}));
}

TEST_F(TxFileTest, MissingDirectoryFailsAtTheLock) {
  auto tx = NewTxFile(dir_ / "absent/state.toml", 0600, std::chrono::seconds(1));
  auto st = tx.Update([](const FileContent&) -> Result<std::string> { return "x"; });
  ASSERT_FALSE(st.has_value());
  // Names the lock and not the temporary file, which shows that the lock is taken before anything
  // else is tried in the directory.
  EXPECT_TRUE(st.error().message().starts_with("failed to acquire lock " + tx.LockPath() + ": "))
      << st.error().message();
}

// Run as root for a sudo caller, a linked state file is refused.
TEST_F(TxFileTest, SymlinkedStateFileIsRefusedUnderSudo) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "needs root";
  // Any sudo caller will do; what counts is that root now acts in a directory on someone else's
  // behalf.
  env_.Set("SUDO_UID", "65534");
  env_.Set("SUDO_GID", "65534");
  TempDir elsewhere;
  WriteFile(elsewhere / "victim", "precious");
  ASSERT_EQ(::symlink((elsewhere / "victim").c_str(), path_.c_str()), 0);

  // Stays false when the refusal comes while opening the file, before the callback could see the
  // content behind the link.
  bool called = false;
  auto st = tx_.Update([&](const FileContent&) -> Result<std::string> {
    called = true;
    return "overwritten";
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(called);
  EXPECT_EQ(st.error().message(), "open " + path_ + ": refusing to follow a symbolic link");
  // Reading alone is refused as well, not only replacing.
  EXPECT_FALSE(tx_.View([](const FileContent&) { return Ok(); }).has_value());
  EXPECT_EQ(ReadFile(elsewhere / "victim"), "precious");
}

// Otherwise it is read through and its target replaced; the link stays.
TEST_F(TxFileTest, SymlinkedStateFileIsFollowed) {
  TempDir elsewhere;
  WriteFile(elsewhere / "target", "kept");
  ASSERT_EQ(::symlink((elsewhere / "target").c_str(), path_.c_str()), 0);
  // The callback sees the target's content, so "kept" becomes "kept+1".
  auto st = tx_.Update([&](const FileContent& old) -> Result<std::string> { return *old + "+1"; });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(ReadFile(elsewhere / "target"), "kept+1");
  // Just the target is found here: no temporary file is left behind, and the lock file belongs
  // beside the link, not beside the target.
  EXPECT_EQ(ListDir(elsewhere.path()), std::vector<std::string>{"target"});
  // A dangling link is a missing file.
  ASSERT_EQ(::unlink((elsewhere / "target").c_str()), 0);
  // Turns true only if View runs the callback and passes it no content.
  bool missing = false;
  ASSERT_TRUE(tx_.View([&](const FileContent& c) {
    missing = !c.has_value();
    return Ok();
  }));
  EXPECT_TRUE(missing);
}

TEST_F(TxFileTest, SymlinkedLockFileIsRefused) {
  TempDir elsewhere;
  WriteFile(elsewhere / "victim", "precious");
  // The sudo variables are cleared in this test, so a linked lock file is refused even where a
  // linked state file would be followed.
  ASSERT_EQ(::symlink((elsewhere / "victim").c_str(), tx_.LockPath().c_str()), 0);
  auto st = tx_.Update([](const FileContent&) -> Result<std::string> { return "x"; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("failed to acquire lock ")) << st.error().message();
  // Update stops at the lock, so the state file is never created.
  EXPECT_FALSE(PathExists(path_));
}

TEST_F(TxFileTest, HandsFileAndLockToSudoCaller) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "changing owners needs root";
  env_.Set("SUDO_UID", "12345");
  env_.Set("SUDO_GID", "23456");
  ASSERT_TRUE(
      tx_.Update([](const FileContent&) -> Result<std::string> { return "x"; }).has_value());
  // Both files are new and created by root, so each has to be handed over separately.
  for (const auto& p : {path_, tx_.LockPath()}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u) << p;
    EXPECT_EQ(st.st_gid, 23456u) << p;
  }
}

// Runs fn in a child process that sees passwd and group as the user
// database (bind-mounted in a mount namespace of its own, so the machine's
// stays as it is); fn's answer comes back through a pipe. Nullopt when the
// namespace cannot be made here.
std::optional<std::string> withUserDatabase(const std::string& passwd, const std::string& group,
                                            const std::function<std::string()>& fn) {
  // Written before the fork, and needed until the child has finished, because the mounts refer to
  // these files.
  TempDir dir;
  WriteFile(dir / "passwd", passwd);
  WriteFile(dir / "group", group);
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: first a mount namespace of its own, then private propagation for the
    // whole tree, so that the two bind mounts do not reach the parent's namespace. The child
    // leaves through _exit, which runs no destructors, so it does not remove the parent's
    // temporary directory.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(1);
    }
    // Only this string gets back to the parent. Variables changed by fn and test failures raised
    // inside it stay in the child.
    const std::string answer = fn();
    ::_exit(::write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())
                ? 0
                : 1);
  }
  ::close(fds[1]);
  // Reading ends once no write end is open, which is why the parent closes its own first. It
  // drains before waiting, since a child blocked on a full pipe would never exit.
  std::string answer = velmora::testing::DrainPipe(fds[0], "the user-database child");
  ::close(fds[0]);
  auto status = velmora::testing::WaitForExit(pid);
  // A failed setup and an incomplete write both end with status 1, and both give no answer.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return answer;
}

// A group-writable directory counts as its owner's own only when the group
// is the owner's private group: his primary group, which lists no one else
// and is no one else's primary group.
TEST(OwnerRuleTest, OnlyTheOwnersPrivateGroupMayWrite) {
  if (!testutil::IsRoot()) GTEST_SKIP() << "a mount namespace needs root";
  const std::string passwd =
      "root:x:0:0::/root:/bin/sh\n"
      "alice:x:4001:4001::/a:/bin/sh\n"  // a private group
      "bob:x:4002:4002::/b:/bin/sh\n"    // his group lists carol
      "carol:x:4003:4003::/c:/bin/sh\n"  // shares her primary group with dave
      "dave:x:4004:4003::/d:/bin/sh\n"
      "erin:x:4005:4005::/e:/bin/sh\n";  // her group lists only herself
  // The staff group lists only alice, but her primary group is 4001 and not 50, so a directory
  // writable by staff still counts as writable by others.
  const std::string group =
      "root:x:0:\nalice:x:4001:\nbob:x:4002:carol\ncarol:x:4003:\nerin:x:4005:erin\n"
      "staff:x:50:alice\n";
  struct Case {
    const char* name;
    int64_t uid, gid;
    unsigned mode;
    bool writable;  // by someone besides the owner
  } cases[] = {
      {"owner only", 4001, 4001, 0755, false},
      {"the private group", 4001, 4001, 0775, false},
      {"others too", 4001, 4001, 0777, true},
      {"another group", 4001, 50, 0775, true},
      {"a group that lists another member", 4002, 4002, 0770, true},
      {"a group that is another user's primary", 4003, 4003, 0770, true},
      {"a group that lists only its owner", 4005, 4005, 0770, false},
      {"the group of an unknown user", 4999, 4999, 0770, true},
  };
  auto answers = withUserDatabase(passwd, group, [&] {
    // One character per case, '1' for writable by others, since only a string crosses the pipe.
    // The expected answer for the cases above is "00111101".
    std::string bits;
    for (const auto& c : cases)
      bits += WritableByOtherThanOwner(c.uid, c.gid, c.mode, -1) ? '1' : '0';
    return bits;
  });
  if (!answers) GTEST_SKIP() << "no mount namespace here";
  // Has to hold before the loop below indexes the string by case.
  ASSERT_EQ(answers->size(), std::size(cases));
  size_t i = 0;
  for (const auto& c : cases) EXPECT_EQ((*answers)[i++] == '1', c.writable) << c.name;
}

// The home, profile file and install records: owned by the user (the sudo
// caller under sudo) or root, and written by no one else; the refusal names
// the path, its owner and its mode.
TEST(OwnerRuleTest, OwnedByTheUserOrRoot) {
  ScopedEnv env;
  env.ClearSudo();
  // Taken from the process, so the cases for the user's own files work for whoever runs the suite.
  const int64_t me = static_cast<int64_t>(::geteuid());
  // The common start of each refusal; the cases add the owner, the mode in octal and the reason.
  const std::string refused = "refusing to use home directory /h: it is owned by uid ";
  struct Case {
    bool sudo;
    int64_t uid;
    unsigned mode;
    std::string error;  // "" when accepted
  } cases[] = {
      {false, me, 0700, ""},
      {false, 0, 0755, ""},
      {false, 4242, 0700, refused + "4242 with mode 0700, neither the invoking user nor root"},
      {false, me, 0757,
       refused + std::to_string(me) +
           " with mode 0757, and group or others besides its owner may write to it"},
      {true, 4242, 0700, ""},
      {true, 0, 01755, ""},
      {true, 4343, 0700, refused + "4343 with mode 0700, neither the invoking user nor root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + (c.sudo ? " under sudo" : ""));
    if (c.sudo) {
      // Passes over just this case, so the cases without sudo are still checked when the suite
      // does not run as root.
      if (!testutil::IsRoot()) continue;
      env.Set("SUDO_UID", "4242");
      env.Set("SUDO_GID", "4242");
    } else {
      // Cases share one environment, so variables set by an earlier case must not leak into this
      // one.
      env.ClearSudo();
    }
    // The owner's number serves as group too. That has no effect on these cases, since none of the
    // modes lets the group write.
    auto st = CheckOwnedByUserOrRoot("home directory", "/h", c.uid, c.uid, c.mode, -1);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmora::state
