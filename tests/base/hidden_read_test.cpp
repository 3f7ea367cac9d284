// The hidden terminal read puts the terminal back however it ends, a signal
// that ends the process included.
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/terminal.h"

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
      (void)ReadPasswordLine(slave);
      _exit(3);
    }
    ASSERT_TRUE(waitFor([&] { return !echoOn(slave); })) << sig;
    kill(child, sig);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " status " << status;
    EXPECT_TRUE(echoOn(slave)) << "echo left off after signal " << sig;
    close(master);
    close(slave);
  }
}

}  // namespace
}  // namespace velmora::base
