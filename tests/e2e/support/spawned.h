// A program a test starts on descriptors of its choosing (a pipe it never
// reads, a terminal), then watches through /proc and signals while it runs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::testing {

class Spawned {
 public:
  struct Options {
    // Set on top of the test's own environment; no value removes a variable.
    std::map<std::string, std::optional<std::string>> env;
    // The child's standard descriptors; -1 gives it /dev/null.
    int in = -1, out = -1, err = -1;
    // A session of its own, so that a terminal it opens as `tty` becomes its
    // controlling terminal (standard input, output and error).
    std::string tty;
  };

  Spawned(std::vector<std::string> argv, const Options& o) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string v = *e;
      auto eq = v.find('=');
      if (eq != std::string::npos) vars[v.substr(0, eq)] = v.substr(eq + 1);
    }
    for (const auto& [k, v] : o.env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (!o.tty.empty()) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
      posix_spawn_file_actions_addopen(&fa, 0, o.tty.c_str(), O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&fa, 0, 1);
      posix_spawn_file_actions_adddup2(&fa, 0, 2);
    } else {
      const int fds[3] = {o.in, o.out, o.err};
      for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0) {
          posix_spawn_file_actions_adddup2(&fa, fds[i], i);
        } else {
          posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        }
      }
    }
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  void Signal(int sig) const {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
  }

  // The exit status, or 128 + the signal that ended it; -1 while it runs.
  int Poll() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }
  // Waits up to limit for the end; the status, or -1 when it still runs.
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Poll() < 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return status_;
  }

  // Whether the process has a handler for sig (its SigCgt mask).
  bool Catches(int sig) const {
    std::string mask = statusField("SigCgt:");
    if (mask.empty()) return false;
    unsigned long long bits = std::strtoull(mask.c_str(), nullptr, 16);
    return (bits >> (sig - 1)) & 1ULL;
  }
  // The number of threads, 0 once it has ended.
  int Threads() const {
    std::string n = statusField("Threads:");
    return n.empty() ? 0 : std::atoi(n.c_str());
  }
  // Whether the main thread waits in the system call nr (0 read, 1 write on
  // x86-64) on descriptor fd.
  bool BlockedIn(int nr, int fd) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
    long got = -1;
    std::string arg;
    if (!(in >> got >> arg)) return false;
    return got == nr && std::strtol(arg.c_str(), nullptr, 16) == fd &&
           statusField("State:").starts_with("S");
  }

 private:
  std::string statusField(const std::string& name) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name)) {
        std::istringstream rest(line.substr(name.size()));
        std::string v;
        rest >> v;
        return v;
      }
    }
    return "";
  }

  pid_t pid_ = -1;
  int status_ = -1;
};

// Waits for cond (checked every half millisecond) up to limit.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace velmora::testing
