/*
 * Runs programs for tests under a time limit, and offers small helpers for pipes, files and
 * temporary directories. RunProcess starts a child in its own session, carries its input and both
 * outputs through pipes in one poll loop, then gives ReapChild the time that is left. ReapChild
 * and WaitForExit both build on waitUntil and killChild: the first turns a timeout into a test
 * failure and -1, the second returns an empty optional and leaves the verdict to the caller. A pid
 * may go to just one of them, as its number can be reused once it is reaped.
 */
#include "support/run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `until` for a poll, at least 0.
int msLeft(Clock::time_point until) {
  // The cast rounds down, so a last fraction of a millisecond counts as 0.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Exit code 3 gives 3, death by SIGKILL 128 + 9 = 137. The status must be that of an ended child,
// not a stopped one.
int statusOf(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Kills pid, with its process group when it leads one (leader: known to).
void killChild(pid_t pid, bool leader = false) {
  // A negative pid addresses the whole group, which reaches descendants that stayed in it. A child
  // that shares the test's own group fails the getpgid test and is killed alone; otherwise the
  // signal would be meant for a group it does not lead.
  if (leader || ::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Waits for pid to end until `until`: its wait status, or nothing then.
std::optional<int> waitUntil(pid_t pid, Clock::time_point until) {
  // A descriptor of the child polls readable once it has ended.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Used when no pidfd can be had: sleeps of 50, 100, 200 µs and so on, doubling up to 2 ms.
  auto delay = std::chrono::microseconds(50);
  std::optional<int> got;
  for (;;) {
    int status = 0;
    // Asked before the deadline is checked, so a child that has already ended is collected even
    // when no time is left. RunProcess relies on this when it passes on a remainder of 0.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      got = status;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= until) break;
    if (pidfd >= 0) {
      // The poll's result is not needed, as the loop asks waitpid again either way. The minimum of
      // 1 ms keeps the last fraction, which msLeft rounds to 0, from becoming a busy loop.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, std::max(1, msLeft(until)));
    } else {
      std::this_thread::sleep_for(delay);
      delay = std::min(delay * 2, std::chrono::microseconds(2000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return got;
}

}  // namespace

int ReapChild(pid_t pid, const std::string& what, std::chrono::milliseconds limit) {
  if (auto status = waitUntil(pid, Clock::now() + limit)) return statusOf(*status);
  killChild(pid);
  // The killed child still has to be reaped, and a signal arriving here must not cut that short.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ADD_FAILURE() << what << " (pid " << pid << ") had not ended after " << limit.count()
                << " ms: killed";
  return -1;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // An entry without a value removes the variable; one holding an empty string keeps it, set to
  // nothing.
  for (const auto& [k, v] : opts.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // Pointers are taken only once the vector is full: growing it moves the strings, and short ones
  // keep their bytes inside the object.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  // The child keeps only the copies that dup2 makes on 0, 1 and 2, which do not inherit the flag.
  // Without it the child would also hold the write end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Makes the child a group leader, which the killChild call below counts on when it passes true.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end of the output pipes, reading them would never report the
  // end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);

  ProcessResult result;
  size_t written = 0;
  int in_fd = in[1];
  if (opts.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could stall here while the child stalls on a full output
    // pipe, each waiting for the other.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // Writing to a child that has closed its input then fails with an error instead of killing the
  // test. The setting is process-wide and stays after the return.
  signal(SIGPIPE, SIG_IGN);
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  const auto until = Clock::now() + opts.limit;
  bool hung = false;
  // An output ends only when every holder of its write end has closed it, so a descendant that
  // inherited it keeps the loop going after the child itself has ended.
  while (open_count > 0 || in_fd >= 0) {
    std::vector<pollfd> pfds;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) pfds.push_back({fds[i], POLLIN, 0});
    if (in_fd >= 0) pfds.push_back({in_fd, POLLOUT, 0});
    const int ready = poll(pfds.data(), pfds.size(), msLeft(until));
    if (ready == 0) {
      hung = true;
      break;
    }
    if (ready < 0) continue;
    for (const auto& p : pfds) {
      if (p.fd == in_fd) {
        if (p.revents & (POLLOUT | POLLERR | POLLHUP)) {
          ssize_t n = write(in_fd, opts.input.data() + written, opts.input.size() - written);
          if (n > 0) written += static_cast<size_t>(n);
          // A short write is continued next time: if 65536 of 100000 bytes went in, the next write
          // offers the other 34464. An error drops the rest, and closing the pipe is what tells
          // the child its input is over.
          if (n < 0 || written == opts.input.size()) {
            close(in_fd);
            in_fd = -1;
          }
        }
        continue;
      }
      // A hangup may come without POLLIN; the read then returns 0, which is how the end is noticed
      // and the descriptor closed.
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] != p.fd) continue;
        char buf[65536];
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          close(fds[i]);
          fds[i] = -1;
          --open_count;
        }
      }
    }
  }
  if (hung) {
    // The child, or a descendant that holds its output, still runs.
    killChild(pid, true);
    for (int fd : {fds[0], fds[1], in_fd}) {
      if (fd >= 0) close(fd);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << argv[0] << " had not ended, or something it started still held its output, "
                  << "after " << opts.limit.count() << " ms: killed";
    // Hands back the output collected so far; status is not assigned on this path.
    return result;
  }
  // Closed outputs do not prove the child has ended, so it gets what remains of the same limit.
  result.status = ReapChild(pid, argv[0], std::chrono::milliseconds(msLeft(until)));
  return result;
}

std::string BuiltProgram(const std::string& name) {
  return std::string(VELMORA_TEST_BIN_DIR) + "/" + name;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string CopyInto(const std::string& file, const std::string& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  // Set explicitly so that the umask has no say and other users can enter the directory; parents
  // created on the way keep their default modes.
  fs::permissions(dir, fs::perms(0755));
  const std::string to = dir + "/" + fs::path(file).filename().string();
  fs::copy_file(file, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
  return to;
}

// Needs the right to switch users. The path travels as the script's $0, so the shell never parses
// its characters. False also covers setpriv itself failing.
bool ExecutableBy(unsigned uid, const std::string& path) {
  const std::string id = std::to_string(uid);
  return RunProcess({"/usr/bin/setpriv", "--reuid", id, "--regid", id, "--clear-groups", "/bin/sh",
                     "-c", "test -x \"$0\"", path})
             .status == 0;
}

// Reads until all write ends are closed, so the caller must have closed its own. At the limit it
// records a failure and returns what came so far; fd stays open in every case.
std::string DrainPipe(int fd, const std::string& what, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, msLeft(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ADD_FAILURE() << what << " had not ended after " << limit.count() << " ms";
      return got;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Gives the raw wait status, to be taken apart with WIFEXITED and its kin, unlike ReapChild's
// number.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  if (auto status = waitUntil(pid, Clock::now() + limit)) return status;
  killChild(pid);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look, so that a condition met during the final sleep counts and a limit of 0 still
  // tests once.
  return cond();
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Follows links, so a dangling one counts as absent; an error other than a missing path throws.
bool PathExists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace velmora::testing
