// Files a flag names: under sudo as root they are opened with the caller's
// rights, otherwise plainly.
#include "state/user_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>

#include "state/state_test_util.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::state {
namespace {

using testutil::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

TEST(ReadUserFile, OpensWithTheSudoCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  struct stat parent {};
  ::stat(std::filesystem::path(dir.path()).parent_path().c_str(), &parent);
  if ((parent.st_mode & 01) == 0) GTEST_SKIP() << dir.path() << " is out of reach of others";
  const std::string open = dir / "open", secret = dir / "secret", theirs = dir / "theirs";
  WriteFile(open, "for everyone\n");
  WriteFile(secret, "root only\n");
  WriteFile(theirs, "the caller's\n");
  ::chmod(open.c_str(), 0644);
  ::chmod(secret.c_str(), 0600);
  ::chmod(theirs.c_str(), 0600);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

  ScopedEnv env;
  env.ClearSudo();
  // Outside sudo root reads what root may.
  ASSERT_TRUE(ReadUserFile(secret));
  EXPECT_EQ(*ReadUserFile(secret), "root only\n");

  env.Set("SUDO_USER", "nobody");
  env.Set("SUDO_UID", "65534");
  env.Set("SUDO_GID", "65534");
  struct Case {
    std::string path, content, err;
  } cases[] = {
      {open, "for everyone\n", ""},
      {theirs, "the caller's\n", ""},
      {secret, "", "open " + secret + ": permission denied"},
      {dir / "missing", "", "open " + dir / "missing" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadUserFile(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // The stream form fails the same way, with the reason in errno.
  UserFileStream in(secret);
  EXPECT_FALSE(in);
  EXPECT_EQ(in.OpenError(), EACCES);
  UserFileStream ok(open);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ok), {}), "for everyone\n");
  // The process itself keeps root.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getuid(), 0u);
}

// A directory the sudo caller may not enter, a file in a directory he may
// list but not search, and one he may read: listed and looked at with his
// rights, each shows what he could see, and outside sudo all of it.
TEST(ListUserDir, ListsAndLooksWithTheSudoCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  struct stat parent {};
  ::stat(std::filesystem::path(dir.path()).parent_path().c_str(), &parent);
  if ((parent.st_mode & 01) == 0) GTEST_SKIP() << dir.path() << " is out of reach of others";
  const std::string open = dir / "open", closed = dir / "closed", listOnly = dir / "list-only";
  for (const auto& d : {open, closed, listOnly}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  WriteFile(open + "/a.txt", "12345");
  ASSERT_EQ(::mkdir((open + "/sub").c_str(), 0700), 0);
  WriteFile(closed + "/secret-name", "x");
  WriteFile(listOnly + "/seen-name", "x");
  ::chmod(closed.c_str(), 0700);
  ::chmod(listOnly.c_str(), 0744);

  ScopedEnv env;
  env.ClearSudo();
  auto names = [](const Result<std::vector<UserDirEntry>>& got) {
    std::vector<std::string> out;
    for (const auto& e : *got) out.push_back(e.name + (e.err != 0 ? "!" : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& d : {closed, listOnly}) {
    auto got = ListUserDir(d);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(got).size(), 1u) << d;
  }

  env.Set("SUDO_USER", "nobody");
  env.Set("SUDO_UID", "65534");
  env.Set("SUDO_GID", "65534");
  auto listed = ListUserDir(open);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(names(listed), (std::vector<std::string>{"a.txt", "sub"}));
  for (const auto& e : *listed) {
    if (e.name == "a.txt") {
      EXPECT_TRUE(S_ISREG(e.info.mode));
      EXPECT_EQ(e.info.size, 5);
    } else {
      EXPECT_TRUE(S_ISDIR(e.info.mode));
    }
  }
  auto refused = ListUserDir(closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open " + closed + ": permission denied");
  // Names he may list, but nothing about them.
  auto unsearchable = ListUserDir(listOnly);
  ASSERT_TRUE(unsearchable) << unsearchable.error().message();
  EXPECT_EQ(names(unsearchable), (std::vector<std::string>{"seen-name!"}));
  EXPECT_EQ((*unsearchable)[0].err, EACCES);

  UserPathInfo info;
  EXPECT_EQ(LstatUserPath(open + "/a.txt", info), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_EQ(LstatUserPath(closed + "/secret-name", info), -EACCES);
  EXPECT_EQ(LstatUserPath(dir / "missing", info), -ENOENT);
  env.ClearSudo();
  EXPECT_EQ(LstatUserPath(closed + "/secret-name", info), 0);
}

// The processes whose parent is this one, live or not yet reaped.
std::vector<pid_t> openerChildren() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid()) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

std::atomic<int> gHandled{0};

// The child that opens for the sudo caller: a signal sent to it takes the
// default action, never a handler of the program's; a wait its caller breaks
// off kills and reaps it; a FIFO that is open but never ends is read until
// the wait is broken off.
TEST(OpenUserFile, TheCallersOpenerEndsWithTheWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  struct stat parent {};
  ::stat(std::filesystem::path(dir.path()).parent_path().c_str(), &parent);
  if ((parent.st_mode & 01) == 0) GTEST_SKIP() << dir.path() << " is out of reach of others";
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ::chmod(fifo.c_str(), 0666);
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) { gHandled.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &sa, &old), 0);
  ScopedEnv env;
  env.Set("SUDO_USER", "nobody");
  env.Set("SUDO_UID", "65534");
  env.Set("SUDO_GID", "65534");
  ASSERT_TRUE(openerChildren().empty());
  auto waitForOpener = [] {
    for (int i = 0; i < 2000; ++i) {
      if (auto kids = openerChildren(); !kids.empty()) return kids.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid_t{-1};
  };

  // A signal to the opener ends it and the open.
  std::atomic<int> result{1};
  std::thread opening([&] { result = OpenUserFile(fifo); });
  const pid_t opener = waitForOpener();
  ASSERT_GT(opener, 0);
  ::kill(opener, SIGTERM);
  opening.join();
  EXPECT_EQ(result.load(), -EIO);
  EXPECT_EQ(gHandled.load(), 0);
  EXPECT_TRUE(openerChildren().empty());

  // A wait broken off kills and reaps the opener.
  std::atomic<bool> stop{false};
  std::thread cancelled(
      [&] { result = OpenUserFile(fifo, O_RDONLY, [&] { return stop.load(); }); });
  ASSERT_GT(waitForOpener(), 0);
  stop = true;
  cancelled.join();
  EXPECT_EQ(result.load(), -EINTR);
  EXPECT_TRUE(openerChildren().empty());
  ::sigaction(SIGTERM, &old, nullptr);

  // An open FIFO that never ends: read until the wait is broken off, as the
  // caller's and as a plain read.
  for (bool sudo : {true, false}) {
    if (!sudo) env.ClearSudo();
    stop = false;
    Result<std::string> read = std::string();
    std::thread reading([&] { read = ReadUserFile(fifo, [&] { return stop.load(); }); });
    int w = -1;
    for (int i = 0; i < 2000 && w < 0; ++i) {
      w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(w, 0);
    ASSERT_EQ(::write(w, "more to come", 12), 12);
    // Broken off once the reader has taken what was written: it is reading
    // then, past its open.
    int left = 12;
    for (int i = 0; i < 2000 && left > 0; ++i) {
      if (::ioctl(w, FIONREAD, &left) != 0) break;
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(left, 0) << sudo;
    stop = true;
    reading.join();
    ::close(w);
    ASSERT_FALSE(read) << sudo;
    EXPECT_EQ(read.error().message(), "read " + fifo + ": interrupted") << sudo;
    EXPECT_TRUE(openerChildren().empty());
  }
}

}  // namespace
}  // namespace velmora::state
