// POSIX side of process.h: pipes, posix_spawn, waiting and the program lookup.
// Children are started with posix_spawn only: the process runs other threads
// (gRPC among them), and a bare fork would copy their locks mid-use.
#include "host/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/child_env.h"
#include "base/environ.h"
#include "base/os_error.h"
#include "base/text.h"

namespace velmora::host {

std::string ErrnoText(int err) { return base::ErrnoText(err); }

bool EffectiveUserIsRoot() { return geteuid() == 0; }

std::optional<int> ExitCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &kExitError) return e->code();
  }
  return std::nullopt;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::size_t> FileHandle::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return Failf("read: {}", ErrnoText(errno));
  }
}

Status FileHandle::WriteAll(std::string_view data) {
  // A reader that went away must give EPIPE here, not end this process:
  // block SIGPIPE for this thread and consume the one the write raises.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  Status result;
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      if (saved == EPIPE && !sigismember(&old_set, SIGPIPE)) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      result = Failf("write: {}", ErrnoText(saved));
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return result;
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

Process::~Process() {
  // Every started child is waited for by its runner; reap a stray one rather
  // than leave a zombie behind.
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

namespace {

std::string SignalText(int sig) {
  const char* descr = sigdescr_np(sig);
  if (descr == nullptr) return fmt::format("signal {}", sig);
  std::string text = descr;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error ExitStatusError(int status) {
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::WithCause(std::move(text), Error::From(kExitError).set_code(-1));
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return Error::WithCause(fmt::format("exit status {}", code),
                          Error::From(kExitError).set_code(code));
}

// Frees the spawn attribute objects on every path out of SpawnProcess.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

int AddStream(posix_spawn_file_actions_t* actions, int from, int to, int null_flags) {
  if (from < 0) return posix_spawn_file_actions_addopen(actions, to, "/dev/null", null_flags, 0);
  // dup2 onto the standard descriptor clears its close-on-exec flag.
  return posix_spawn_file_actions_adddup2(actions, from, to);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Status Process::Wait(int* termSignal) {
  if (pid_ <= 0) return Fail("wait: process not started");
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(static_cast<pid_t>(pid_), &status, 0)) < 0 && errno == EINTR) {
  }
  int saved = errno;
  pid_ = -1;
  if (got < 0) return Failf("wait: {}", ErrnoText(saved));
  if (termSignal != nullptr) *termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return std::unexpected(ExitStatusError(status));
}

Result<Process> SpawnProcess(const std::string& path, const std::vector<std::string>& argv,
                             ChildStdio stdio, bool ownGroup) {
  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc == 0) {
    setup.actions_ok = true;
    rc = AddStream(&setup.actions, stdio.in, STDIN_FILENO, O_RDONLY);
  }
  if (rc == 0) rc = AddStream(&setup.actions, stdio.out, STDOUT_FILENO, O_WRONLY);
  if (rc == 0) rc = AddStream(&setup.actions, stdio.err, STDERR_FILENO, O_WRONLY);
  if (rc == 0) {
    rc = posix_spawnattr_init(&setup.attr);
    if (rc == 0) setup.attr_ok = true;
  }
  if (rc == 0) {
    // The child starts with default signal handling (SIGPIPE included, which
    // this process may ignore) and nothing blocked; an interrupt, termination
    // or hang-up signal the program was started with ignored stays ignored.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction now {};
      if (sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
          now.sa_handler == SIG_IGN) {
        sigdelset(&all, sig);
      }
    }
    rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);
  }
  if (rc != 0) return Failf("exec {}: {}", path, ErrnoText(rc));

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // The program's secrets never reach a child through its environment.
  const base::ChildEnvironment env;
  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, cargv.data(),
                   const_cast<char* const*>(env.get()));
  if (rc != 0) return Failf("exec {}: {}", path, ErrnoText(rc));
  return Result<Process>(std::in_place, static_cast<long>(pid));
}

Result<std::string> LookPath(const std::string& name) {
  auto not_found = [&] {
    return Failf("exec: {}: executable file not found in $PATH", base::Quote(name));
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    int why = ::access(name.c_str(), F_OK) == 0 ? EACCES : ENOENT;
    return Failf("exec: {}: {}", base::Quote(name), ErrnoText(why));
  }
  // The process's own search path, the one its children are started with.
  const std::string path = base::ProcessEnv("PATH");
  std::string_view rest = path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // A relative entry (the empty one included) would resolve against the
    // working directory; such a match is never used.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return not_found();
}

}  // namespace velmora::host
