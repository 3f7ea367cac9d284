// The process runners: run an outside program, log what runs, and capture its
// output line by line. Standard input is the null device unless given. Each
// run takes its caller's context: a program is not started once the context
// is done, and one that runs when it is cancelled is ended with its process
// group (SIGTERM, then SIGKILL after a grace period).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::host {

class Logger;

// The combined output of a run (both streams, lines in order of arrival) and
// how it went. The output is kept when the run failed.
struct CombinedOutput {
  std::string output;
  Status status;
};

// Standard output and standard error captured apart, and how the run went.
struct SplitOutput {
  std::string stdout_text;
  std::string stderr_text;
  Status status;
};

// The longest captured line, in bytes. A longer line ends the capture of its
// stream; the rest of that stream is read and dropped so the program can finish.
inline constexpr std::size_t kMaxCapturedLine = 64 * 1024;

// The command line as shown in "Running:" lines: the program as it is, then
// each argument, quoted when it holds a blank, tab, line feed, quote,
// backslash, dollar sign or back quote.
std::string formatCommand(std::string_view program, const std::vector<std::string>& args);

// True when the program lookup finds the name (a name with a directory part is
// looked at directly).
bool CommandExists(const std::string& name);

// Runs the program with both streams captured into one text; each line is also
// logged as "[program] line". A failing program gives "command failed: ...".
CombinedOutput RunCommand(const net::Context& ctx, Logger* log, const std::string& program,
                          const std::vector<std::string>& args);

// Runs the program with its output discarded; the error is not wrapped.
Status RunCommandQuiet(const net::Context& ctx, Logger* log, const std::string& program,
                       const std::vector<std::string>& args);

// As RunCommand with the two streams kept apart; only standard-error lines are
// logged.
SplitOutput RunCommandSplitOutput(const net::Context& ctx, Logger* log, const std::string& program,
                                  const std::vector<std::string>& args);

// As RunCommand, with input written to the program's standard input, which is
// then closed. The input is never logged, so a secret may travel this way.
CombinedOutput RunCommandWithStdin(const net::Context& ctx, Logger* log, std::string_view input,
                                   const std::string& program,
                                   const std::vector<std::string>& args);

}  // namespace velmora::host
