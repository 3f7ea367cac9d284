#include "host/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/environ.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "base/thread.h"
#include "host/logger.h"
#include "host/process.h"
#include "net/context.h"

namespace velmora::host {

namespace {

// Calls on_line for every line read from fd until the end of the stream (a
// trailing carriage return dropped; a last line without a line feed counts).
// A line longer than kMaxCapturedLine ends the calls; the stream is still
// drained to its end.
void ReadLines(FileHandle& fd, const std::function<void(std::string_view)>& on_line) {
  std::string pending;
  bool too_long = false;
  std::vector<char> buf(64 * 1024);
  auto emit = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_line(line);
    line.clear();
  };
  for (;;) {
    auto got = fd.Read(buf.data(), buf.size());
    if (!got || *got == 0) break;
    if (too_long) continue;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (pending.size() + part.size() > kMaxCapturedLine) {
        too_long = true;
        pending.clear();
        break;
      }
      pending.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      emit(pending);
    }
  }
  if (!too_long && !pending.empty()) emit(pending);
}

// How long a child has to end after SIGTERM before its group is killed.
constexpr auto kChildGrace = std::chrono::seconds(5);

// Keeps a running child's process group from outliving the command: the
// cancellation of the run's context (the command's, which the first
// interrupt, termination or hang-up signal cancels) sends SIGTERM to the
// group and SIGKILL after the grace period; a second signal kills the
// tracked group before the process dies.
class ChildGroupGuard {
 public:
  // The group is tracked already (base::ReserveChildGroup).
  ChildGroupGuard(const net::Context& ctx, long pgid) : pgid_(static_cast<pid_t>(pgid)) {
    // Registered before the timer starts: a registration that throws then
    // leaves no thread running that nobody joins.
    reg_ = ctx.OnCancel([this] {
      ::kill(-pgid_, SIGTERM);
      {
        std::lock_guard lock(mu_);
        cancelled_ = true;
      }
      cv_.notify_all();
    });
    auto timer = base::StartThread([this] {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return cancelled_ || finished_; });
      if (finished_) return;
      if (!cv_.wait_for(lock, kChildGrace, [&] { return finished_; })) ::kill(-pgid_, SIGKILL);
    });
    if (timer) {
      timer_ = std::move(*timer);
    } else {
      startError_ = timer.error();
    }
  }
  ChildGroupGuard(const ChildGroupGuard&) = delete;
  ChildGroupGuard& operator=(const ChildGroupGuard&) = delete;
  ~ChildGroupGuard() { Finish(); }

  // Called once the child has been waited for. What is left of a group that
  // was told to end (programs the child started) is killed.
  void Finish() {
    if (done_) return;
    done_ = true;
    reg_ = {};
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
    if (cancelled_) ::kill(-pgid_, SIGKILL);
    base::UntrackChildGroup(pgid_);
  }

  bool Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // Why the guard could not watch the child (its timer did not start).
  const std::optional<Error>& StartError() const { return startError_; }

 private:
  pid_t pgid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool finished_ = false;
  bool done_ = false;
  std::thread timer_;
  std::optional<Error> startError_;
  net::Context::Registration reg_;
};

// Lends the controlling terminal to a child's process group while it runs,
// when this process holds the terminal's foreground: a program that asks the
// user something there (sudo's password prompt) can read its answer instead
// of being stopped for reading from the background. While the child holds
// the terminal, its keys' signals (Ctrl-C) reach the child's group alone;
// a child that one of them ended counts as the user's interrupt.
class TerminalLease {
 public:
  explicit TerminalLease(long pgid) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    if (::tcgetpgrp(fd_) != ::getpgrp() || !setForeground(static_cast<pid_t>(pgid))) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // A child that read the terminal before it was handed over was stopped.
    ::kill(-static_cast<pid_t>(pgid), SIGCONT);
  }
  TerminalLease(const TerminalLease&) = delete;
  TerminalLease& operator=(const TerminalLease&) = delete;
  ~TerminalLease() { Return(); }

  bool Held() const { return fd_ >= 0; }

  // Takes the terminal back for this process.
  void Return() {
    if (fd_ < 0) return;
    (void)setForeground(::getpgrp());
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // tcsetpgrp from a background group raises SIGTTOU unless it is blocked.
  bool setForeground(pid_t pgid) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
    bool ok = ::tcsetpgrp(fd_, pgid) == 0;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  int fd_ = -1;
};

#if VELMORA_TEST_SEAMS
// Holds every start for VELMORA_TEST_START_HOLD_MS milliseconds, as a slow
// start of the program would, with its group reserved and the signals held.
void holdStartForTests() {
  const std::string v = base::ProcessEnv("VELMORA_TEST_START_HOLD_MS");
  char* end = nullptr;
  const long ms = std::strtol(v.c_str(), &end, 10);
  if (!v.empty() && *end == '\0' && ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}
#endif

enum class Capture { kDiscard, kCombined, kSplit };

struct RunSpec {
  const net::Context* ctx = nullptr;
  Logger* log = nullptr;
  const std::string* program = nullptr;
  const std::vector<std::string>* args = nullptr;
  const std::string_view* input = nullptr;  // null: standard input is the null device
  Capture capture = Capture::kCombined;
  bool log_resolved_path = false;
};

struct RunResult {
  std::string out;  // the combined output in kCombined mode
  std::string err;
  Status status;
};

RunResult runCmd(const RunSpec& spec) {
  RunResult result;
  const std::string& program = *spec.program;
  Result<std::string> path = LookPath(program);

  if (spec.log != nullptr) {
    const std::string& shown = spec.log_resolved_path && path ? *path : program;
    spec.log->Debug("Running: {}", formatCommand(shown, *spec.args));
  }

  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  if (spec.input != nullptr) {
    auto p = MakePipe();
    if (!p) {
      result.status = WrapErr("failed to get stdin pipe", p.error());
      return result;
    }
    in_pipe.emplace(std::move(*p));
  }
  if (spec.capture != Capture::kDiscard) {
    auto p = MakePipe();
    if (!p) {
      result.status = WrapErr("failed to get stdout pipe", p.error());
      return result;
    }
    out_pipe.emplace(std::move(*p));
    p = MakePipe();
    if (!p) {
      result.status = WrapErr("failed to get stderr pipe", p.error());
      return result;
    }
    err_pipe.emplace(std::move(*p));
  }

  auto start_failed = [&](Error e) {
    result.status = spec.capture == Capture::kDiscard
                        ? std::unexpected(std::move(e))
                        : WrapErr("failed to start command", std::move(e));
    return std::move(result);
  };
  if (!path) return start_failed(path.error());
  // Nothing new starts once the command has been told to stop.
  if (spec.ctx->Done()) return start_failed(base::InterruptedError(program));

  std::vector<std::string> argv;
  argv.reserve(spec.args->size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), spec.args->begin(), spec.args->end());
  ChildStdio stdio;
  if (in_pipe) stdio.in = in_pipe->read.get();
  if (out_pipe) stdio.out = out_pipe->write.get();
  if (err_pipe) stdio.err = err_pipe->write.get();
  // The child leads a group of its own, so that ending it reaches every
  // program it starts, and a terminal's signals reach only this process,
  // which passes them on.
  // Its group is tracked before it can start, with the interrupt signals
  // held off this thread: a second signal that comes meanwhile is taken by
  // the process's signal watch, whose end waits for the start (within its
  // bound) and kills the group too, instead of leaving the child behind.
  Result<Process> child = [&] {
    base::InterruptHold hold;
    const int slot = base::ReserveChildGroup();
#if VELMORA_TEST_SEAMS
    holdStartForTests();
#endif
    Result<Process> started = SpawnProcess(*path, argv, stdio, /*ownGroup=*/true);
    if (started) {
      base::ConfirmChildGroup(slot, static_cast<int>(started->pid()));
    } else {
      base::ReleaseChildGroup(slot);
    }
    return started;
  }();
  // The child holds its own copies now; ours would keep the streams open.
  if (in_pipe) in_pipe->read.Close();
  if (out_pipe) out_pipe->write.Close();
  if (err_pipe) err_pipe->write.Close();
  if (!child) return start_failed(child.error());
  ChildGroupGuard guard(*spec.ctx, child->pid());
  TerminalLease terminal(child->pid());

  // The writer feeds standard input while the readers drain the output, so a
  // program that interleaves reading and writing can never block on us.
  // A thread that cannot be started ends the child at once: the threads that
  // did start then see their pipes close, and the run fails.
  std::optional<Error> startError = guard.StartError();
  auto start = [&](std::thread& t, std::function<void()> entry) {
    if (startError) return;
    auto started = base::StartThread(std::move(entry));
    if (started) {
      t = std::move(*started);
    } else {
      startError = started.error();
    }
  };
  std::thread writer;
  if (in_pipe) {
    start(writer, [&in = in_pipe->write, input = *spec.input] {
      (void)in.WriteAll(input);  // a program that stops reading is not an error here
      in.Close();
    });
  }

  std::mutex mu;
  std::thread out_reader, err_reader;
  if (spec.capture == Capture::kCombined) {
    auto combine = [&](FileHandle& fd) {
      ReadLines(fd, [&](std::string_view line) {
        std::lock_guard lock(mu);
        result.out.append(line);
        result.out.push_back('\n');
        if (spec.log != nullptr) spec.log->Debug("[{}] {}", program, line);
      });
    };
    start(out_reader, [&] { combine(out_pipe->read); });
    start(err_reader, [&] { combine(err_pipe->read); });
  } else if (spec.capture == Capture::kSplit) {
    start(out_reader, [&] {
      ReadLines(out_pipe->read, [&](std::string_view line) {
        result.out.append(line);
        result.out.push_back('\n');
      });
    });
    start(err_reader, [&] {
      ReadLines(err_pipe->read, [&](std::string_view line) {
        result.err.append(line);
        result.err.push_back('\n');
        if (spec.log != nullptr) spec.log->Debug("[{}] {}", program, line);
      });
    });
  }
  if (startError) {
    ::kill(-static_cast<pid_t>(child->pid()), SIGKILL);
    if (in_pipe && !writer.joinable()) in_pipe->write.Close();
  }
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  int termSignal = 0;
  Status waited = child->Wait(&termSignal);
  const bool leased = terminal.Held();
  terminal.Return();
  if (leased && (termSignal == SIGINT || termSignal == SIGQUIT) && !base::Interrupted()) {
    // The key was meant for the command as much as for the child. A signal
    // recorded since the check makes this note the second interrupt, which
    // ends the process.
    base::NoteInterrupt(termSignal);
    net::CancelProcess();
  }
  guard.Finish();
  if (writer.joinable()) writer.join();
  if (startError) {
    // What a reader did not drain is lost with the child; nothing waits on it.
    result.status = WrapErr("command failed", *startError);
    return result;
  }
  if (guard.Cancelled()) {
    // Whatever the child made of the signal, the run was broken off.
    Error cause = waited ? Error("exit status 0") : waited.error();
    waited = Fail(
        Error::WithCause(base::kInterruptedText, std::move(cause)).set_kind(ErrorKind::kCanceled));
  }

  if (!waited) {
    result.status = spec.capture == Capture::kDiscard ? std::unexpected(waited.error())
                                                      : WrapErr("command failed", waited.error());
  }
  return result;
}

bool NeedsQuoting(std::string_view arg) {
  return arg.find_first_of(" \t\n\"'\\$`") != std::string_view::npos;
}

}  // namespace

std::string formatCommand(std::string_view program, const std::vector<std::string>& args) {
  std::string line(program);
  for (const std::string& arg : args) {
    line.push_back(' ');
    line += NeedsQuoting(arg) ? base::Quote(arg) : arg;
  }
  return line;
}

bool CommandExists(const std::string& name) { return LookPath(name).has_value(); }

CombinedOutput RunCommand(const net::Context& ctx, Logger* log, const std::string& program,
                          const std::vector<std::string>& args) {
  RunResult r = runCmd({.ctx = &ctx,
                        .log = log,
                        .program = &program,
                        .args = &args,
                        .capture = Capture::kCombined,
                        .log_resolved_path = true});
  return {std::move(r.out), std::move(r.status)};
}

Status RunCommandQuiet(const net::Context& ctx, Logger* log, const std::string& program,
                       const std::vector<std::string>& args) {
  return runCmd({.ctx = &ctx,
                 .log = log,
                 .program = &program,
                 .args = &args,
                 .capture = Capture::kDiscard})
      .status;
}

SplitOutput RunCommandSplitOutput(const net::Context& ctx, Logger* log, const std::string& program,
                                  const std::vector<std::string>& args) {
  RunResult r = runCmd(
      {.ctx = &ctx, .log = log, .program = &program, .args = &args, .capture = Capture::kSplit});
  return {std::move(r.out), std::move(r.err), std::move(r.status)};
}

CombinedOutput RunCommandWithStdin(const net::Context& ctx, Logger* log, std::string_view input,
                                   const std::string& program,
                                   const std::vector<std::string>& args) {
  RunResult r = runCmd({.ctx = &ctx,
                        .log = log,
                        .program = &program,
                        .args = &args,
                        .input = &input,
                        .capture = Capture::kCombined});
  return {std::move(r.out), std::move(r.status)};
}

}  // namespace velmora::host
