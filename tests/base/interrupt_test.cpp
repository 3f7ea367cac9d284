// The second interrupt: whoever notes it ends the process, children
// included, and a program that ends on its own meanwhile waits for that end
// only so long. Each case runs in a forked process, which the end leaves for
// dead.
#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/run.h"

namespace velmora::base {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A sleeping child that leads a group of its own, tracked as the program
// tracks the children it starts.
pid_t startTrackedSleeper() {
  const int slot = ReserveChildGroup();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(child, child);
  ConfirmChildGroup(slot, child);
  return child;
}

// Whether the sleeper has ended (gone, or a zombie its new parent has not
// reaped yet), waited for a moment; one that has not is killed.
bool sleeperEnded(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  return false;
}

// Runs body in a forked process that first starts a tracked sleeper;
// returns its status (ReapChild's) and the sleeper's group.
int runForked(const std::function<void()>& body, pid_t& sleeper, milliseconds limit) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const pid_t child = startTrackedSleeper();
    if (::write(report[1], &child, sizeof child) != sizeof child) ::_exit(3);
    ::close(report[1]);
    body();
    ::_exit(0);
  }
  ::close(report[1]);
  sleeper = -1;
  pollfd p{report[0], POLLIN, 0};
  if (::poll(&p, 1, 10000) == 1) (void)!::read(report[0], &sleeper, sizeof sleeper);
  ::close(report[0]);
  return velmora::testing::ReapChild(pid, "the forked process", limit);
}

// The count made two by a note, after a signal the handler took or after
// another note (the runner notes a child's Ctrl-C so), ends the process by
// the note's signal, its children's groups killed.
TEST(SecondInterrupt, ANoteThatMakesTheCountTwoEndsTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> first;
  };
  const Case cases[] = {
      {"after a handled SIGTERM", [] { ::raise(SIGTERM); }},
      {"after a noted SIGQUIT", [] { NoteInterrupt(SIGQUIT); }},
  };
  for (const auto& c : cases) {
    pid_t sleeper = -1;
    const int status = runForked(
        [&] {
          InstallInterruptHandlers();
          c.first();
          if (!Interrupted()) ::_exit(4);
          NoteInterrupt(SIGINT);
        },
        sleeper, milliseconds(10000));
    EXPECT_EQ(status, 128 + SIGINT) << c.name;
    ASSERT_GT(sleeper, 0) << c.name;
    EXPECT_TRUE(sleeperEnded(sleeper)) << c.name;
  }
}

std::atomic<bool> gEndStuck{false};
void stickInTheEnd() {
  gEndStuck = true;
  for (;;) ::pause();
}

// The thread that ends the process on the second interrupt is stuck (in a
// function of the end: a terminal that takes no more output): the program,
// ending on its own, waits for that end a bounded time, then ends the
// process itself, children included.
TEST(SecondInterrupt, TheYieldToASecondSignalHasABound) {
  pid_t sleeper = -1;
  const int status = runForked(
      [] {
        InstallInterruptHandlers();
        AtSignalEnd(stickInTheEnd);
        std::thread ending([] {
          NoteInterrupt(SIGTERM);
          NoteInterrupt(SIGTERM);
        });
        ending.detach();
        const auto until = Clock::now() + milliseconds(2000);
        while (!gEndStuck && Clock::now() < until) std::this_thread::sleep_for(milliseconds(1));
        YieldToASecondSignal();
        ::_exit(5);
      },
      sleeper, milliseconds(10000));
  EXPECT_EQ(status, 128 + SIGTERM);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(sleeperEnded(sleeper));
}

// The check of the test below, in a process of its own that arms a write
// once: started with the wake-up signal ignored or at its default.
TEST(ArmedWrites, ProbeInAProcessOfItsOwn) {
  const char* started = std::getenv("VELMORA_TEST_ARMED_PROBE");
  if (started == nullptr) GTEST_SKIP() << "run by AWakeUpSignalStartedIgnoredStaysIgnored";
  InterruptibleWrite write(STDERR_FILENO);
  struct sigaction now {};
  ::sigaction(SIGURG, nullptr, &now);
  if (std::string(started) == "ignored") {
    EXPECT_LT(write.Fd(), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  } else {
    EXPECT_GE(write.Fd(), 0);
    EXPECT_NE(now.sa_handler, SIG_IGN);
  }
}

// A wake-up signal the program was started with ignored stays ignored: no
// write is armed then (it takes the road that never blocks), and children
// inherit the ignored signal. Started with its default, writes are armed.
TEST(ArmedWrites, AWakeUpSignalStartedIgnoredStaysIgnored) {
  for (const char* started : {"ignored", "default"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGURG, std::string(started) == "ignored" ? SIG_IGN : SIG_DFL);
      ::setenv("VELMORA_TEST_ARMED_PROBE", started, 1);
      ::execl("/proc/self/exe", "interrupt-probe",
              "--gtest_filter=ArmedWrites.ProbeInAProcessOfItsOwn", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_EQ(velmora::testing::ReapChild(pid, "the probe", milliseconds(10000)), 0) << started;
  }
}

}  // namespace
}  // namespace velmora::base
