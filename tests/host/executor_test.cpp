/*
 * Pins down when the host executor puts sudo in front of a command and when it gives new files to
 * the user behind sudo. The command tests put links to a helper program on PATH; it prints its own
 * name and arguments, so the output shows what was started. The file tests pass in a recorder for
 * ownership changes, so they need no root although the executor is told it is root. One test makes
 * the real change and is skipped without root.
 */
#include "host/executor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/recording_logger.h"
#include "host/host_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::host {
namespace {

using testutil::LinkHelper;
using testutil::ScopedEnv;
namespace fs = std::filesystem;

// UID and GID differ, so a hand-over that swapped them would fail the recorder's checks and those
// of the real hand-over test.
state::InvokingUser SudoUser() {
  state::InvokingUser u;
  u.Username = "ann";
  u.UID = 4321;
  u.GID = 8765;
  u.Home = "/home/ann";
  u.UnderSudo = true;
  return u;
}

// Records hand-overs instead of making them.
struct ChownRecorder {
  // Kept in call order, because the tests also compare the order of the hand-overs.
  std::vector<std::string> paths;
  // Given back from every recorded call. It starts as success; a test sets an error here to make
  // hand-overs fail.
  Status result;
  // The returned function holds a pointer to this recorder, so the recorder must outlive every
  // executor that was given it.
  ChownFunc Func() {
    return [this](const std::string& path, int64_t uid, int64_t gid) -> Status {
      EXPECT_EQ(uid, 4321);
      EXPECT_EQ(gid, 8765);
      paths.push_back(path);
      return result;
    };
  }
};

class PrivilegedRunTest : public ::testing::Test {
 protected:
  // Both directories hold the tool, but only one holds sudo. A case can thus take sudo away
  // without also making the command itself impossible to find.
  void SetUp() override {
    LinkHelper(with_sudo_.path(), "sudo");
    LinkHelper(with_sudo_.path(), "tool");
    LinkHelper(without_sudo_.path(), "tool");
  }

  velmora::testing::TempDir with_sudo_;
  velmora::testing::TempDir without_sudo_;
  ScopedEnv env_;
};

TEST_F(PrivilegedRunTest, SudoIsAddedOnlyForANormalUserWithSudoAllowedAndPresent) {
  struct Case {
    std::string name;
    bool noSudo;
    bool isRoot;
    bool sudoOnPath;
    bool escalates;
  };
  // The first row meets all the conditions for sudo. Each later row breaks just one of them, so a
  // failure points at the condition that was ignored.
  const std::vector<Case> cases = {
      {"normal user", false, false, true, true},
      {"sudo switched off", true, false, true, false},
      {"root", false, true, true, false},
      {"no sudo program", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH becomes this one directory, so a sudo installed on the machine cannot be found and
    // change the result.
    env_.Set("PATH", c.sudoOnPath ? with_sudo_.path() : without_sudo_.path());
    HostExecutor ex(c.noSudo, c.isRoot, state::InvokingUser{}, base::ProcessEnv, net::Context());
    EXPECT_EQ(ex.CanEscalate(), c.escalates);
    EXPECT_EQ(ex.NoSudo(), c.noSudo);
    // The sudo link is the helper too: it prints its arguments and does not run the tool. "a b" on
    // a single line shows that the argument was passed whole, not split at the space.
    const std::string expected = c.escalates ? "sudo\ntool\na b\n" : "tool\na b\n";

    fakes::RecordingLogger log;
    CombinedOutput run = ex.RunPrivileged(&log, "tool", {"a b"});
    ASSERT_TRUE(run.status) << run.status.error().message();
    EXPECT_EQ(run.output, expected);
    SplitOutput split = ex.RunPrivilegedSplitOutput(&log, "tool", {"a b"});
    EXPECT_EQ(split.stdout_text, expected);
    // The input text must not show up in the log: the line expected for this run below holds the
    // command alone.
    CombinedOutput fed = ex.RunPrivilegedWithStdin(&log, "secret", "tool", {"a b"});
    EXPECT_EQ(fed.output, expected);
    EXPECT_TRUE(ex.RunPrivilegedQuiet(&log, "tool", {"a b"}));

    // Other debug lines are left out, so the comparison covers just the command lines of the four
    // privileged runs.
    std::vector<std::string> running;
    for (const std::string& line : log.Of("debug")) {
      if (line.starts_with("Running: ")) running.push_back(line);
    }
    const std::string dir = c.sudoOnPath ? with_sudo_.path() : without_sudo_.path();
    const std::string shown = c.escalates ? "sudo tool \"a b\"" : "tool \"a b\"";
    // The first run logs the program's full path and the other three its bare name. The argument
    // is quoted in the log only, as in: Running: sudo tool "a b".
    EXPECT_EQ(running,
              (std::vector<std::string>{"Running: " + dir + "/" + shown, "Running: " + shown,
                                        "Running: " + shown, "Running: " + shown}));

    // The plain runs never escalate.
    EXPECT_EQ(ex.Run(nullptr, "tool", {"a b"}).output, "tool\na b\n");
    EXPECT_EQ(ex.RunSplitOutput(nullptr, "tool", {}).stdout_text, "tool\n");
    EXPECT_EQ(ex.RunWithStdin(nullptr, "x", "tool", {}).output, "tool\n");
  }
}

class ExecutorFilesTest : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir_;
  ChownRecorder chown_;
  fakes::RecordingLogger log_;
};

TEST_F(ExecutorFilesTest, MkdirAllHandsOverExactlyTheDirectoriesItCreated) {
  // This directory exists before the call, so it must be missing from the hand-over list.
  fs::create_directory(dir_ / "a");
  HostExecutor ex(false, true, SudoUser(), base::ProcessEnv, net::Context(), chown_.Func());
  ASSERT_TRUE(ex.MkdirAll(&log_, dir_ / "a/b/c/", 0755));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  // The deepest directory comes first, and the trailing slash in the request adds no extra entry.
  EXPECT_EQ(chown_.paths, (std::vector<std::string>{dir_ / "a/b/c", dir_ / "a/b"}));

  // With every directory already there, a second call creates nothing and so hands nothing over.
  chown_.paths.clear();
  ASSERT_TRUE(ex.MkdirAll(&log_, dir_ / "a/b", 0755));
  EXPECT_TRUE(chown_.paths.empty());
}

TEST_F(ExecutorFilesTest, NothingIsHandedOverUnlessRootUnderSudo) {
  state::InvokingUser notSudo = SudoUser();
  notSudo.UnderSudo = false;
  // Each executor lacks one half of the condition: the first has a user under sudo but is not
  // root, the second is root but not under sudo.
  HostExecutor normalUser(false, false, SudoUser(), base::ProcessEnv, net::Context(),
                          chown_.Func());
  HostExecutor rootNoSudo(false, true, notSudo, base::ProcessEnv, net::Context(), chown_.Func());
  for (HostExecutor* ex : {&normalUser, &rootNoSudo}) {
    ASSERT_TRUE(ex->MkdirAll(&log_, dir_ / "x/y", 0700));
    ASSERT_TRUE(ex->WriteFile(&log_, dir_ / "x/y/f", "data", 0600));
    ASSERT_TRUE(ex->Chown(&log_, dir_ / "x"));
    // Without this removal the second executor would find the directories in place and have
    // nothing to hand over, so its round would prove nothing.
    fs::remove_all(dir_ / "x");
  }
  EXPECT_TRUE(chown_.paths.empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ExecutorFilesTest, WriteFileReplacesTheFileThenHandsItOver) {
  HostExecutor ex(false, true, SudoUser(), base::ProcessEnv, net::Context(), chown_.Func());
  const std::string path = dir_ / "config.env";
  velmora::testing::WriteFile(path, "old");
  ASSERT_TRUE(ex.WriteFile(&log_, path, "new", 0640));
  EXPECT_EQ(velmora::testing::ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The mode must be the one asked for even though the path
  // already existed.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(chown_.paths, (std::vector<std::string>{path}));

  Status failed = ex.WriteFile(&log_, dir_ / "missing/dir/f", "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(chown_.paths.size(), 1u);  // no hand-over of a file never written
}

TEST_F(ExecutorFilesTest, FailedHandOverIsOnlyAWarning) {
  chown_.result = Fail("chown denied");
  HostExecutor ex(false, true, SudoUser(), base::ProcessEnv, net::Context(), chown_.Func());
  const std::string path = dir_ / "d";
  EXPECT_TRUE(ex.MkdirAll(&log_, path, 0755));
  EXPECT_TRUE(ex.Chown(&log_, path));
  // A null logger is accepted: the hand-over fails here as well, but the warning is dropped. That
  // is why three failures leave two warnings.
  EXPECT_TRUE(ex.Chown(nullptr, path));
  EXPECT_EQ(log_.Of("warning"),
            (std::vector<std::string>{"Failed to set ownership of " + path + ": chown denied",
                                      "Failed to set ownership of " + path + ": chown denied"}));
}

TEST_F(ExecutorFilesTest, MkdirAllOverAFileFails) {
  velmora::testing::WriteFile(dir_ / "file", "");
  HostExecutor ex(false, true, SudoUser(), base::ProcessEnv, net::Context(), chown_.Func());
  Status made = ex.MkdirAll(&log_, dir_ / "file/sub", 0755);
  ASSERT_FALSE(made);
  // The error names the file that stands in the way, not the longer path that was asked for.
  EXPECT_EQ(made.error().message(), "mkdir " + (dir_ / "file") + ": not a directory");
  EXPECT_TRUE(chown_.paths.empty());
}

// The real hand-over, which needs root: a symbolic link planted where a file
// was expected is changed itself, never what it points to.
TEST(ChownNoFollowTest, ChangesALinkNotItsTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  velmora::testing::TempDir dir;
  const std::string target = dir / "target";
  velmora::testing::WriteFile(target, "secret");
  fs::create_symlink(target, dir / "link");

  // No ownership function is passed, so the executor uses its own, which changes real owners.
  HostExecutor ex(false, true, SudoUser(), base::ProcessEnv, net::Context());
  ASSERT_TRUE(ex.Chown(nullptr, dir / "link"));
  ASSERT_TRUE(ex.WriteFile(nullptr, dir / "written", "x", 0600));

  struct stat st {};
  // lstat reads the link itself; stat would follow it and report the target's owner.
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The target was created by this root process, so owner 0 means it was left alone.
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((dir / "written").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

TEST(ExecutorOrDefaultTest, KeepsAGivenExecutor) {
  // This executor has sudo switched off while the call below passes false, so a rebuilt one would
  // differ in its setting as well as its address.
  auto given = std::make_shared<HostExecutor>(true, false, state::InvokingUser{}, base::ProcessEnv,
                                              net::Context());
  EXPECT_EQ(ExecutorOrDefault(given, false, base::ProcessEnv, net::Context()), given);
  std::shared_ptr<Executor> made =
      ExecutorOrDefault(nullptr, true, base::ProcessEnv, net::Context());
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->NoSudo());
}

}  // namespace
}  // namespace velmora::host
