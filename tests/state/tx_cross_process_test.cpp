// The guarantees of the locked-file layer across processes, driven through the
// tx_hammer helper program: concurrent writers lose no update, and a writer
// killed at any point leaves a complete file and no stale lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "state/files.h"
#include "state/profile.h"
#include "state/state_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

// StartHammer hands this to each helper, so a variable set through env_, such as VELMORA_HOME_DIR,
// reaches the helper as well.
extern char** environ;

namespace velmora::state {
namespace {

using testutil::ListDir;
using testutil::ScopedEnv;
using velmora::testing::BuiltProgram;
using velmora::testing::PathExists;
using velmora::testing::ReadFile;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

// The arguments come by value because posix_spawn wants writable char pointers. The program path
// goes in before any pointer is taken, since an insert may move the strings. A started pid must be
// passed to Wait once, or the child stays a zombie.
pid_t StartHammer(std::vector<std::string> args) {
  args.insert(args.begin(), BuiltProgram("tx_hammer"));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(rc, 0) << "cannot start " << args[0];
  return rc == 0 ? pid : -1;
}

// Exit status, or 128 + signal.
int Wait(pid_t pid) { return testing::ReapChild(pid, "the helper"); }

// Looks every 10 ms. False means the limit passed first; a limit of zero returns false without
// looking at all.
bool WaitForFile(const std::string& path, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PathExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Overwrites whatever the file holds, as the callback ignores the content it is given. On success
// the caller gets back the content it passed in; an error from Update is passed on unchanged.
Result<std::string> Replace(const TxFile& tx, std::string content) {
  auto st = tx.Update([&](const FileContent&) -> Result<std::string> { return content; });
  if (!st) return std::unexpected(st.error());
  return content;
}

class CrossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.ClearSudo(); }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(CrossProcessTest, TwentyProfileWritersLoseNothing) {
  env_.Set("VELMORA_HOME_DIR", dir_ / "home");
  constexpr int kProcs = 20;
  constexpr int kEach = 5;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pids.push_back(StartHammer({"profiles", std::to_string(kEach), "p" + std::to_string(i)}));
  }
  // Waiting starts only after all are launched; a wait inside the loop above would run the writers
  // one by one and test no contention.
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);

  TomlConfig cfg(dir_ / "home/config.toml");
  auto all = GetAllProfiles(cfg);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // 20 writers times 5 profiles, plus one profile that no writer added: 101.
  EXPECT_EQ(all->size(), 1u + kProcs * kEach);
  for (int i = 0; i < kProcs; ++i) {
    for (int j = 0; j < kEach; ++j) {
      const std::string name = "p" + std::to_string(i) + "-" + std::to_string(j);
      // Asserted before the lookups below, because at() throws on a missing name.
      ASSERT_TRUE(all->contains(name)) << name;
      EXPECT_EQ(all->at(name).APIKey, "key-" + name);
      EXPECT_EQ(all->at(name).ServerURL, "https://localhost:" + std::to_string(1000 + j));
    }
  }
}

TEST_F(CrossProcessTest, TwentyAppendersLoseNothing) {
  const std::string file = dir_ / "log";
  constexpr int kProcs = 20;
  constexpr int kEach = 10;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pids.push_back(StartHammer({"append", file, std::to_string(kEach), "t" + std::to_string(i)}));
  }
  for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);

  // Every line once, each writer's lines in its own order.
  std::istringstream in(ReadFile(file));
  // The number expected next from each writer; a new tag starts at 0. After "t3 0" the entry is 1,
  // so a following "t3 2" shows a lost line and a second "t3 0" a repeated one. Lines of different
  // writers may interleave freely.
  std::map<std::string, int> next;
  std::string tag;
  int n = 0;
  int lines = 0;
  while (in >> tag >> n) {
    EXPECT_EQ(n, next[tag]) << tag;
    next[tag] = n + 1;
    ++lines;
  }
  // A line lost from the end of a writer's run leaves no gap in its numbers, so only the total of
  // 200 shows it.
  EXPECT_EQ(lines, kProcs * kEach);
  EXPECT_EQ(next.size(), static_cast<size_t>(kProcs));
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"log", "log.lock"}));
}

TEST_F(CrossProcessTest, KilledInsideMutateLeavesOldFileAndNoStaleLock) {
  const std::string file = dir_ / "state";
  auto tx = NewTxFile(file, 0600, std::chrono::seconds(1));
  ASSERT_TRUE(Replace(tx, "old").has_value());

  pid_t pid = StartHammer({"hold", file, dir_ / "inside", "new"});
  // The helper creates this file once it is inside the update. Killing it earlier could hit it
  // before it took the lock, and the checks below would pass without testing anything.
  ASSERT_TRUE(WaitForFile(dir_ / "inside", std::chrono::seconds(10)));
  // While it holds the lock, another writer waits and gives up.
  auto busy = Replace(tx, "blocked");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(
      busy.error().message().starts_with("another velmora operation is already in progress"));

  ::kill(pid, SIGKILL);
  // 137 proves the signal ended the helper, not a normal exit. Reaping it here also means it is
  // gone before the file is read.
  EXPECT_EQ(Wait(pid), 128 + SIGKILL);
  EXPECT_EQ(ReadFile(file), "old");
  auto after = Replace(tx, "after");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(ReadFile(file), "after");
}

TEST_F(CrossProcessTest, KilledBeforeRenameLeavesOldFileAndTheTempIsSwept) {
  const std::string file = dir_ / "state";
  auto tx = NewTxFile(file, 0600, std::chrono::seconds(1));
  ASSERT_TRUE(Replace(tx, "old").has_value());

  // With the extra "rename" argument the helper stops later: the temp is already written in full,
  // but not yet renamed over the file.
  pid_t pid = StartHammer({"hold", file, dir_ / "inside", "new", "rename"});
  ASSERT_TRUE(WaitForFile(dir_ / "inside", std::chrono::seconds(10)));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(Wait(pid), 128 + SIGKILL);

  EXPECT_EQ(ReadFile(file), "old");
  auto names = ListDir(dir_.path());
  ASSERT_EQ(names.size(), 4u);  // inside, state, the leftover temp, state.lock
  // ListDir sorts by byte value and '.' comes before the letters, so the leftover temp is the
  // first name.
  EXPECT_TRUE(names[0].starts_with(".tmp-state-")) << names[0];
  EXPECT_EQ(ReadFile(dir_ / names[0]), "new");

  ASSERT_TRUE(Replace(tx, "after").has_value());
  // The next successful update removed the dead writer's temp. "inside" is the helper's marker and
  // stays.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"inside", "state", "state.lock"}));
}

TEST_F(CrossProcessTest, KilledAtRandomMomentsTheFileIsAlwaysWhole) {
  const std::string file = dir_ / "big";
  constexpr int kSize = 256 * 1024;
  auto tx = NewTxFile(file, 0600, std::chrono::seconds(2));
  // Each version describes itself: a header "vVERSION SIZE", a newline, then SIZE copies of one
  // letter picked by the version, 'a' for 0. The checks below can therefore spot a cut or mixed
  // file without knowing which version they will find.
  ASSERT_TRUE(Replace(tx, "v0 " + std::to_string(kSize) + "\n" + std::string(kSize, 'a')));

  std::mt19937 rng(12345);
  int versionsSeen = 0;
  int lastVersion = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = StartHammer({"churn", file, "100000", std::to_string(kSize)});
    // Kill it mid-stream once it is writing: on a busy machine a fixed delay
    // can pass before the writer has started at all.
    auto versionOnDisk = [&] {
      int v = -1, n = -1;
      std::sscanf(ReadFile(file).c_str(), "v%d %d", &v, &n);
      return v;
    };
    // Waits up to 500 times 10 ms, about 5 s, for a version other than the last round's. If none
    // comes the round still goes on, and versionsSeen tells whether any writing happened.
    for (int i = 0; i < 500 && versionOnDisk() == lastVersion; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 0 to 29 ms more, so that the kills land at different points of an update.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    ::kill(pid, SIGKILL);
    // Reaped before the file is read, so nothing can replace it between the checks.
    Wait(pid);

    const std::string content = ReadFile(file);
    const auto nl = content.find('\n');
    ASSERT_NE(nl, std::string::npos);
    int version = -1;
    int size = -1;
    ASSERT_EQ(std::sscanf(content.c_str(), "v%d %d", &version, &size), 2);
    ASSERT_EQ(size, kSize);
    // nl is the newline's index, so the header takes nl + 1 bytes: "v7 262144" puts it at 9, and
    // the whole file is 10 + 262144 bytes.
    ASSERT_EQ(content.size(), nl + 1 + kSize) << "a partial file";
    // Version 27 gives 27 % 26 = 1, the letter 'b'. Neighbouring versions differ in their letter,
    // so bytes of two of them in one body would show.
    const char letter = static_cast<char>('a' + version % 26);
    EXPECT_EQ(content.find_first_not_of(letter, nl + 1), std::string::npos) << "a mixed file";
    if (version != lastVersion) ++versionsSeen;
    lastVersion = version;

    // The kernel dropped the dead writer's lock; the next update goes through.
    auto st = tx.View([](const FileContent& c) { return c ? Ok() : Status(Fail("gone")); });
    ASSERT_TRUE(st.has_value());
    // The result is a temporary that ends with this statement, so it is not held into the next
    // round, whose writer needs the lock.
    ASSERT_TRUE(AcquireFileLock(tx.LockPath(), std::chrono::milliseconds(500)).has_value());
  }
  // If each kill came before the first write, every round would pass on the untouched v0 file.
  EXPECT_GT(versionsSeen, 0) << "the writer never got to write: the test proves nothing";
  ASSERT_TRUE(Replace(tx, "done").has_value());
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"big", "big.lock"}));
}

}  // namespace
}  // namespace velmora::state
