// A hidden prompt signalled as its echo goes off ends with the echo back on
// and takes nothing typed later, however the signal and the switch fall.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/hidden_prompt.h"
#include "e2e/support/spawned.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void SpinFor(std::chrono::microseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

bool EchoOn(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ECHO) != 0;
}

// Many quick runs of a hidden prompt on a terminal, each signalled a little
// earlier or later around the moment its echo goes off: every one ends at
// once with status 1 and the prompt's message, the echo back on. A run still
// reading is given a line, which it must not take as the key.
TEST(SignalsPrompt, SignalAsTheEchoGoesOffEndsTheHiddenPrompt) {
  TempDir home;
  const std::vector<std::string> argv = HiddenPromptCommand();
  const auto env = HiddenPromptEnv(home.path());
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  constexpr int kRuns = 100;
  int failures = 0;
  std::string firstFailure;
  const auto started = Clock::now();
  for (int i = 0; i < kRuns && Clock::now() - started < std::chrono::seconds(30); ++i) {
    const int sig = signals[i % 3];
    // Half the runs count from the prompt's text, half from the echo going
    // off; the delays sweep across the switch.
    const bool fromEcho = (i / 3) % 2 == 1;
    const auto delay = std::chrono::microseconds(fromEcho ? (i * 7) % 60 : (i * 13) % 200);
    int master = -1, slave = -1;
    char name[256] = {0};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    Spawned cmd(argv, {.env = env, .tty = name});
    ASSERT_TRUE(cmd.Started());
    std::string shown;
    auto drain = [&](int timeoutMs) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) != 1) return false;
      char buf[512];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<size_t>(n));
      return n > 0;
    };
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (shown.find("Enter API key: ") == std::string::npos && Clock::now() < limit &&
           cmd.Poll() < 0) {
      drain(1);
    }
    ASSERT_NE(shown.find("Enter API key: "), std::string::npos) << shown;
    if (fromEcho) {
      while (EchoOn(slave) && Clock::now() < limit && cmd.Poll() < 0) {
      }
    }
    SpinFor(delay);
    cmd.Signal(sig);
    int status = cmd.Wait(milliseconds(2000));
    bool ended = status >= 0;
    if (!ended) {
      // What it would take next is typed: the fault this guards against.
      (void)!write(master, "typed-after\n", 12);
      status = cmd.Wait(milliseconds(2000));
    }
    // Everything it wrote is on the terminal by now.
    while (drain(0)) {
    }
    const bool echo = EchoOn(slave);
    const bool said =
        shown.find("Error: failed to read credential: interrupted\r\n") != std::string::npos;
    if (!ended || status != 1 || !echo || !said) {
      if (failures++ == 0) {
        firstFailure = "signal " + std::to_string(sig) + (fromEcho ? " after echo off +" : " +") +
                       std::to_string(delay.count()) + "us: ended " + std::to_string(ended) +
                       " status " + std::to_string(status) + " echo " + std::to_string(echo) +
                       "\n" + shown;
      }
    }
    close(master);
    close(slave);
  }
  EXPECT_EQ(failures, 0) << "first failed run: " << firstFailure;
}

}  // namespace
}  // namespace velmora::testing
