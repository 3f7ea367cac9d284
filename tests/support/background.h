// A program a test starts and leaves running while it watches it: in a session
// of its own, so that what it starts can be told apart from every other
// process of the machine (another copy of the suite may be running the same
// programs at the same time) and no terminal of the test's reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class BackgroundProgram {
 public:
  // Starts argv (argv[0] is a path) with env set (or, with no value, removed)
  // on top of the test's own environment; standard input reads input, and
  // standard output and error go to files "stdout" and "stderr" of dir.
  BackgroundProgram(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& dir, const std::string& input = "");
  // Kills the program when it is still running.
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // Its session: its process id, kept after it ended. Whatever it starts
  // stays in this session unless it makes one of its own.
  pid_t Session() const { return session_; }
  std::string Out() const;
  std::string Err() const;
  bool Alive();

  // Sends the signals, several of them as good as at once, and waits for the
  // end; the exit status, or 128 + the signal that ended the process. A
  // process still there after 10 s is killed: -1. took is how long it took
  // from the first signal.
  int Signal(const std::vector<int>& sigs, std::chrono::milliseconds* took);
  // Waits for the end: the status as Signal gives it; -1 when the program
  // was still running after limit (it is killed then).
  int Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

 private:
  int reap(int status);

  std::string dir_;
  pid_t pid_ = -1;
  pid_t session_ = -1;
};

// The processes of session sid whose command line holds marker (every one for
// an empty marker), as "PID ARGS" lines.
std::vector<std::string> SessionProcesses(pid_t sid, const std::string& marker = "");

}  // namespace velmora::testing
