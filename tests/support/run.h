// Runs a program for a test and captures what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

// How long a test waits at most for a child that should end of itself:
// generous, so that only a child that hangs reaches it.
inline constexpr std::chrono::milliseconds kChildLimit{120000};

struct RunOptions {
  // Variables set (or, with no value, removed) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;    // fed to standard input
  std::string workdir;  // empty: the test's own
  std::chrono::milliseconds limit = kChildLimit;
};

// Runs `argv` (argv[0] is a path) to completion, in a session of its own
// (no controlling terminal). One that has not ended, or whose descendants
// still hold its output open, after opts.limit is killed with its process
// group and fails the test.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Waits up to limit for the child pid to end and reaps it: its exit status,
// or 128 + the signal that ended it. One that still runs at the limit is
// killed (with its process group when it leads one) and reaped, the test
// fails with a message naming what, and the result is -1.
int ReapChild(pid_t pid, const std::string& what, std::chrono::milliseconds limit = kChildLimit);

// What the pipe fd gives up to its end, read for at most limit; at the
// limit the test fails with a message naming what.
std::string DrainPipe(int fd, const std::string& what,
                      std::chrono::milliseconds limit = kChildLimit);

// Path of a program built beside the tests (velmora, velmora-standin, helpers).
std::string BuiltProgram(const std::string& name);

// A fresh directory under the system's temporary directory, removed when the
// value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs as another user (through setpriv) need every file they execute on a
// path that user can enter, which a checkout or build tree under a private
// directory is not. CopyInto copies file into dir (made mode 0755) as an
// executable of the same name and returns the copy's path.
std::string CopyInto(const std::string& file, const std::string& dir);
// Whether uid can execute path: probed through setpriv, so only as root.
bool ExecutableBy(unsigned uid, const std::string& path);

// Waits up to limit for the child pid to end and reaps it: its wait status
// (as waitpid gives it), or nothing when it still ran at the limit, in which
// case it is killed and reaped.
std::optional<int> WaitForExit(pid_t pid,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

// Polls cond until it holds or limit runs out; whether it held.
bool WaitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool PathExists(const std::string& path);

}  // namespace velmora::testing
