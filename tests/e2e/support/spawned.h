// A program a test starts on descriptors of its choosing (a pipe it never
// reads, a terminal), then watches through /proc and signals while it runs.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Whether the main thread of pid is in the system call nr (SYS_read or
// SYS_write) on descriptor fd, or in a poll whose first descriptor is fd,
// waiting to be ready for that call (the poll's list read from the
// process's memory, which a parent may read). A descriptor that is a
// duplicate of fd counts as fd: writes may go through one.
inline bool SameOpenFile(pid_t pid, long a, long b) {
  auto target = [&](long fd) {
    char buf[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  const std::string ta = target(a);
  return !ta.empty() && ta == target(b);
}
inline bool WaitsIn(pid_t pid, int nr, int fd, const std::string& task = "") {
  std::ifstream in("/proc/" + std::to_string(pid) + task + "/syscall");
  long got = -1;
  std::string arg;
  if (!(in >> got >> arg)) return false;
  const unsigned long long value = std::strtoull(arg.c_str(), nullptr, 16);
  if (got == nr) {
    return static_cast<long long>(value) == fd || SameOpenFile(pid, static_cast<long>(value), fd);
  }
  if (got != SYS_poll) return false;
  struct pollfd first {};
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  const bool read = ::pread(mem, &first, sizeof first, static_cast<off_t>(value)) == sizeof first;
  ::close(mem);
  const short wanted = nr == SYS_read ? POLLIN : POLLOUT;
  return read && first.fd == fd && (first.events & wanted) != 0;
}

class Spawned {
 public:
  struct Options {
    // Set on top of the test's own environment; no value removes a variable.
    std::map<std::string, std::optional<std::string>> env;
    // The child's standard descriptors; -1 gives it /dev/null.
    int in = -1, out = -1, err = -1;
    // A session of its own, so that a terminal it opens as `tty` becomes its
    // controlling terminal (standard input, output and error; standard
    // input is `in` instead when that is given).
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
      if (o.in >= 0) posix_spawn_file_actions_adddup2(&fa, o.in, 0);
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
  pid_t Pid() const { return pid_; }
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
  // Whether the main thread waits in the system call nr (SYS_read or
  // SYS_write) on descriptor fd, or in a poll for fd to be ready for it.
  bool BlockedIn(int nr, int fd) const {
    return WaitsIn(pid_, nr, fd) && statusField("State:").starts_with("S");
  }
  // The same for any of its threads (a command that writes on a thread of
  // its own).
  bool AnyThreadBlockedIn(int nr, int fd) const {
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      const std::string task = std::string("/task/") + e->d_name;
      if (e->d_name[0] == '.' || !WaitsIn(pid_, nr, fd, task)) continue;
      if (statusField("State:", task).starts_with("S")) found = true;
    }
    ::closedir(d);
    return found;
  }

 private:
  std::string statusField(const std::string& name, const std::string& task = "") const {
    std::ifstream in("/proc/" + std::to_string(pid_) + task + "/status");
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

// A pipe whose write end is full, so that the first write to it blocks.
struct FullPipe {
  FullPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
  }
  ~FullPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
  int fds[2] = {-1, -1};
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
