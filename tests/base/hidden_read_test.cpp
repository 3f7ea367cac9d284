// The hidden terminal read puts the terminal back however it ends, a signal
// that ends the process included.
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "base/terminal.h"
#include "support/run.h"

namespace velmora::base {
namespace {

bool echoOn(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(HiddenRead, LineWithoutEchoThenRestored) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(echoOn(slave));
  std::thread typist([&] {
    waitFor([&] { return !echoOn(slave); });
    (void)!write(master, "s3cr\bet\r\n", 9);
  });
  auto line = ReadPasswordLine(slave);
  typist.join();
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "s3cet");
  EXPECT_TRUE(echoOn(slave));
  close(master);
  close(slave);
}

TEST(HiddenRead, SignalsThatEndTheProcessRestoreTheTerminal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The default action, whatever the test was started with (a copy
      // started in the background of a script has SIGINT ignored).
      signal(sig, SIG_DFL);
      (void)ReadPasswordLine(slave);
      _exit(3);
    }
    ASSERT_TRUE(waitFor([&] { return !echoOn(slave); })) << sig;
    kill(child, sig);
    const std::optional<int> status = testing::WaitForExit(child, std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << sig << ": still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << sig << " status " << *status;
    EXPECT_TRUE(echoOn(slave)) << "echo left off after signal " << sig;
    close(master);
    close(slave);
  }
}

// Under the process's own handlers a hidden read ends on the first signal,
// wherever the signal lands: on another thread while the read waits (the
// read itself is never broken off then), or before the read began. Either
// way it ends with the echo back on and takes no line typed after it. A
// signal the process ignores changes nothing: the input stays hidden.
TEST(HiddenRead, EndsOnTheRecordedInterruptWhereverTheSignalLands) {
  enum class When { kOtherThreadDuringTheRead, kBeforeTheRead, kIgnoredDuringTheRead };
  struct Case {
    When when;
    int sig;
    int exit;  // 0: ended as interrupted; 4: read the typed line
  };
  const Case cases[] = {
      {When::kOtherThreadDuringTheRead, SIGINT, 0}, {When::kOtherThreadDuringTheRead, SIGTERM, 0},
      {When::kOtherThreadDuringTheRead, SIGHUP, 0}, {When::kBeforeTheRead, SIGTERM, 0},
      {When::kIgnoredDuringTheRead, SIGHUP, 4},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(static_cast<int>(c.when)) + "/" + std::to_string(c.sig);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int signalled[2];
    ASSERT_EQ(pipe(signalled), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The handlers are installed only for signals not ignored at start.
      for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
      InstallInterruptHandlers();
      if (c.when == When::kIgnoredDuringTheRead) signal(c.sig, SIG_IGN);
      if (c.when == When::kBeforeTheRead) raise(c.sig);
      std::thread other;
      if (c.when != When::kBeforeTheRead) {
        // The signal goes to this thread alone, once the echo is off.
        other = std::thread([&] {
          waitFor([&] { return !echoOn(slave); });
          pthread_kill(pthread_self(), c.sig);
          (void)!write(signalled[1], "s", 1);
        });
      }
      auto line = ReadPasswordLine(slave);
      if (other.joinable()) other.join();
      if (!line && line.error().message() == "interrupted") _exit(0);
      if (line && *line == "typed-after") _exit(4);
      _exit(3);
    }
    close(signalled[1]);
    if (c.when != When::kBeforeTheRead) {
      char b;
      ASSERT_EQ(read(signalled[0], &b, 1), 1) << name;
    }
    close(signalled[0]);
    int status = 0;
    bool ended = c.exit != 4 && waitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (c.exit == 4 || !ended) {
      // The line typed now is what a read going on would take.
      EXPECT_FALSE(echoOn(slave)) << name << ": the input shows";
      (void)!write(master, "typed-after\n", 12);
      ended = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    }
    if (!ended) {
      ADD_FAILURE() << name << ": still running";
      (void)testing::WaitForExit(child, std::chrono::milliseconds(0));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit) << name << " status " << status;
    EXPECT_TRUE(echoOn(slave)) << name;
    close(master);
    close(slave);
  }
}

}  // namespace
}  // namespace velmora::base
