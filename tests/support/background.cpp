#include "support/background.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "support/run.h"

extern char** environ;

namespace velmora::testing {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::optional<std::string>>& env,
                                     const std::string& dir, const std::string& input)
    : dir_(dir) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    auto eq = v.find('=');
    if (eq != std::string::npos) vars[v.substr(0, eq)] = v.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envs, args = argv;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  WriteFile(dir_ + "/stdin", input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir_ + "/stdin").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  if (posix_spawn(&pid_, argp[0], &fa, &attr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  session_ = pid_;
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string BackgroundProgram::Out() const { return ReadFile(dir_ + "/stdout"); }
std::string BackgroundProgram::Err() const { return ReadFile(dir_ + "/stderr"); }

int BackgroundProgram::reap(int status) {
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool BackgroundProgram::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  reap(status);
  return false;
}

int BackgroundProgram::Signal(const std::vector<int>& sigs, milliseconds* took) {
  auto start = steady_clock::now();
  if (pid_ > 0 && sigs.size() > 1) {
    // Stopped while they are sent, it finds them all waiting when it goes
    // on: none is handled, nor does the program end, before the last one
    // is sent, however slowly this process gets to send it. They go to its
    // main thread, which takes them all before it runs on; sent to the
    // process, each may be taken by a thread of its own, and one preempted
    // before its handler counts the signal lets the others end the program
    // first.
    int status = 0;
    if (kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ &&
        !WIFSTOPPED(status)) {
      *took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      return reap(status);
    }
    for (int sig : sigs) ::syscall(SYS_tgkill, pid_, pid_, sig);
    kill(pid_, SIGCONT);
  } else if (pid_ > 0) {
    for (int sig : sigs) kill(pid_, sig);
  }
  int status = Wait(milliseconds(10000));
  *took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  return status;
}

int BackgroundProgram::Wait(milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto until = steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (steady_clock::now() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reap(status);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return reap(status);
}

std::vector<std::string> SessionProcesses(pid_t sid, const std::string& marker) {
  std::vector<std::string> found;
  if (sid <= 0) return found;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "PID (COMM) STATE PPID PGRP SESSION ...": the name may hold anything,
    // so the fields are counted from its closing parenthesis.
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) !=
            4 ||
        session != sid) {
      continue;
    }
    std::string args = ReadFile("/proc/" + pid + "/cmdline");
    for (char& c : args) {
      if (c == '\0') c = ' ';
    }
    if (!args.empty() && args.back() == ' ') args.pop_back();
    if (args.find(marker) != std::string::npos) found.push_back(pid + " " + args);
  }
  return found;
}

}  // namespace velmora::testing
