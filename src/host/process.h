// Child processes and pipes, with the host specifics kept in process_posix.cpp.
// The runners (runner.h) build on these; nothing else should need them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::host {

// Marks the error a finished child gives when it exited with a non-zero
// status or was killed by a signal. The error's code() is the exit status,
// or -1 when a signal ended the child.
inline constexpr Sentinel kExitError{"process exited unsuccessfully"};

// The exit status of a run that failed through kExitError anywhere in its
// chain; -1 when a signal ended the child; nullopt for other failures.
std::optional<int> ExitCode(const Error& err);

// An owned file descriptor (closed on destruction).
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Close();

  // Reads up to n bytes; 0 means the end of the stream.
  Result<std::size_t> Read(char* buf, std::size_t n);
  // Writes all of data unless the reader went away or another error occurs.
  // Never raises SIGPIPE in this process.
  Status WriteAll(std::string_view data);

 private:
  int fd_ = -1;
};

// Both ends of a new pipe; neither is inherited by children unless handed over.
struct Pipe {
  FileHandle read;
  FileHandle write;
};
Result<Pipe> MakePipe();

// The child's side of its standard streams: a descriptor to duplicate, or -1
// for the null device.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// A started child process; Wait reaps it.
class Process {
 public:
  Process() = default;
  explicit Process(long pid) : pid_(pid) {}
  Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  // Waits for the child to end. Success for exit status 0, else an error
  // marked kExitError: "exit status N", or "signal: killed" and the like.
  // termSignal, when given, receives the signal that ended the child (0 when
  // it exited).
  Status Wait(int* termSignal = nullptr);
  // The child's process ID; -1 once it has been waited for.
  long pid() const { return pid_; }

 private:
  long pid_ = -1;
};

// Starts `path` with argv (argv[0] included) and this process's environment
// without the program's secret variables (base::kSecretVariables).
// Signal dispositions and the signal mask are reset for the child. With
// ownGroup the child leads a new process group (its ID is the child's).
Result<Process> SpawnProcess(const std::string& path, const std::vector<std::string>& argv,
                             ChildStdio stdio, bool ownGroup = false);

// Where the program would be run from: a name with a directory part is checked
// as it is, else the search path is walked. Only absolute search-path entries
// count. Fails with `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// The operating system's text for an errno value, in lower case
// ("permission denied").
std::string ErrnoText(int err);

// The effective user is the superuser (always false where there are no user IDs).
bool EffectiveUserIsRoot();

}  // namespace velmora::host
