// Local commands run on the main thread alone: nothing they do waits for a
// signal to cancel it, so no signal watcher is started for them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/support/spawned.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// The threads of process pid.
int ThreadCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Runs velmora with args and standard output on a full pipe, so that it
// stops at its first write of output; returns how many threads it has then.
int ThreadsAtFirstOutput(const TempDir& home, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Fill the pipe: the program's first write then blocks until it is drained.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);

  std::vector<std::string> argv = {BuiltProgram("velmora")};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string home_var = "VELMORA_HOME_DIR=" + home.path();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::putenv(const_cast<char*>(home_var.c_str()));
    ::unsetenv("VELMORA_SERVER_URL");
    ::unsetenv("VELMORA_PROFILE");
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  int threads = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (WaitsIn(pid, SYS_write, STDOUT_FILENO)) {
      threads = ThreadCount(pid);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  DrainPipe(fds[0], "the command's output");
  ::close(fds[0]);
  ReapChild(pid, "the command");
  return threads;
}

TEST(LocalCommands, StartNoThread) {
  TempDir home;
  const std::vector<std::vector<std::string>> cases = {
      {"version"}, {"profile", "list"}, {"help"}, {"completion", "bash"}, {"memory"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(ThreadsAtFirstOutput(home, args), 1);
  }
}

}  // namespace
}  // namespace velmora::testing
