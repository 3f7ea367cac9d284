#include "base/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

// A pseudo-terminal pair: the test types on the controller side, the code
// under test reads the other side.
class Pty {
 public:
  Pty() {
    controller_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller_ < 0 || grantpt(controller_) != 0 || unlockpt(controller_) != 0) return;
    const char* name = ptsname(controller_);
    if (name != nullptr) device_ = open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (device_ >= 0) close(device_);
    if (controller_ >= 0) close(controller_);
  }
  bool ok() const { return controller_ >= 0 && device_ >= 0; }
  int device() const { return device_; }
  void Type(std::string_view s) {
    ASSERT_EQ(write(controller_, s.data(), s.size()), ssize_t(s.size()));
  }
  // Whatever the terminal echoed back so far.
  std::string Echoed() {
    std::string out;
    const int flags = fcntl(controller_, F_GETFL);
    fcntl(controller_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = read(controller_, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    fcntl(controller_, F_SETFL, flags);
    return out;
  }

 private:
  int controller_ = -1;
  int device_ = -1;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TerminalTest, ReadPasswordLineHidesInputAndRestoresTheTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  termios before{};
  ASSERT_EQ(tcgetattr(pty.device(), &before), 0);

  // Type only once echo is off: the terminal echoes input as it arrives.
  std::optional<Result<std::string>> line;
  std::thread reader([&] { line = ReadPasswordLine(pty.device()); });
  for (int i = 0; i < 500; ++i) {
    termios now{};
    if (tcgetattr(pty.device(), &now) == 0 && (now.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pty.Type("secx\bret\r");
  reader.join();
  ASSERT_TRUE(line->has_value()) << line->error().message();
  EXPECT_EQ(**line, "secret");
  EXPECT_EQ(pty.Echoed().find("sec"), std::string::npos);

  termios after{};
  ASSERT_EQ(tcgetattr(pty.device(), &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TerminalTest, ReadPasswordLineFailsAtEndOfInputAndOffTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  pty.Type("\x04");  // end of input on an empty line
  auto eof = ReadPasswordLine(pty.device());
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message(), "EOF");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto notTTY = ReadPasswordLine(fds[0]);
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(notTTY.has_value());
  EXPECT_EQ(notTTY.error().message(), "inappropriate ioctl for device");
}

TEST(TerminalTest, ColorEnabledOnlyOnAPlainTerminal) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ScopedEnv noColor("NO_COLOR", nullptr);
    ScopedEnv term("TERM", "xterm");
    EXPECT_TRUE(ColorEnabled(pty.device()));
    EXPECT_FALSE(ColorEnabled(fds[1]));
  }
  {
    ScopedEnv noColor("NO_COLOR", "");  // empty counts as unset
    ScopedEnv term("TERM", "xterm");
    EXPECT_TRUE(ColorEnabled(pty.device()));
  }
  {
    ScopedEnv noColor("NO_COLOR", "1");
    ScopedEnv term("TERM", "xterm");
    EXPECT_FALSE(ColorEnabled(pty.device()));
  }
  {
    ScopedEnv noColor("NO_COLOR", nullptr);
    ScopedEnv term("TERM", "dumb");
    EXPECT_FALSE(ColorEnabled(pty.device()));
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(TerminalTest, WarnWritesOneLineOnStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  Warn("disk {} is {}% full", "/data", 93);
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  char buf[128];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), "Warning: disk /data is 93% full\n");
}

}  // namespace
}  // namespace velmora::base
