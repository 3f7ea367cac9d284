// The log file of `memory create-batch`: one line per file result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::commands::memory {

// A field of a log line as the log shows it: controls escaped as server text
// is, the tab and the backslash included, so that no field can split its line
// or forge another and two different fields never read the same.
std::string escapeLogField(std::string_view field);

// The log file's writer: one tab-separated line per file result, whole lines
// under a lock, every field escaped. After Close, later lines are dropped.
// A failed write does not stop the run; the writer remembers the first
// failure and counts the lines it could not write, for the summary. A line
// goes in whole or not at all: a line the file takes only part of (a full
// disk) is cut off again, so the log always ends at a line end.
class logWriter {
 public:
  // fd is written at its end (opened for appending).
  explicit logWriter(int fd, std::string path = {});
  ~logWriter() { Close(); }
  void WriteLine(const std::vector<std::string>& parts);
  // A line with the time of writing first.
  void Log(std::string_view status, std::string_view path, std::string_view detail);
  void Close();

  struct writeFailure {
    int err = 0;           // errno of the first failed write
    int droppedLines = 0;  // lines not (wholly) written
  };
  // The failed writes so far; none while every line was written.
  std::optional<writeFailure> Failure();
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  int fd_;
  std::string path_;
  std::optional<writeFailure> failure_;
  // The offset just after the last whole line; none where the file cannot
  // be cut (a pipe, a device).
  std::optional<off_t> lineEnd_;
};
// The time in RFC 3339 form with whole seconds, local time with its offset
// ("Z" for UTC).
std::string formatLocalRFC3339(std::chrono::system_clock::time_point t);

}  // namespace velmora::commands::memory
