// Files a user names for a command's output (-o, --output, --log-file):
//
//   - a regular file or a new path is written to a temporary file in its
//     directory, synced, and renamed over it, so a failed write leaves the old
//     file as it was;
//   - an existing device or FIFO (/dev/null, /dev/stdout, a named pipe) is
//     opened and written in place, never replaced;
//   - a symbolic link is followed and its target replaced (the link stays a
//     link; a dangling link's target is created).
//
// Errors name the path that failed. A write or open that an interrupt broke
// off ends with base::InterruptedError instead of being retried.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::state {

// An output stream buffer over a file descriptor that remembers why a write
// failed (EINTR when an interrupt broke it off).
// On a pipe, FIFO or terminal the buffer waits for room before each write and
// writes no more than fits, so a reader that never reads cannot keep it from
// seeing an interrupt.
class FdOutBuf : public std::streambuf {
 public:
  FdOutBuf(int fd, std::string name);
  const std::string& name() const { return name_; }
  // The failure of the last write as an error naming the file, or Ok.
  Status Err() const;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type ch) override;

 private:
  int fd_;
  std::string name_;
  int errno_ = 0;
  bool mayBlock_ = false;
};

// The path a chain of symbolic links starting at path ends at (path itself
// when it is not a link). The end may not exist (a dangling link).
Result<std::string> ResolveSymlinkTarget(const std::string& path);

struct OutputFileOptions {
  // Mode of a file that did not exist, before the umask; an existing file
  // keeps its mode.
  mode_t newFileMode = 0644;
  // Refuses an existing destination that is not a regular file with
  // "output destination must be a regular file".
  bool regularOnly = false;
  // Never replaces anything at path (a file, a link, a device): the write
  // fails with an error that Is(ErrOutputExists) when the name is taken,
  // also when it is taken while the content is written.
  bool noReplace = false;
  // Start of the temporary file's name beside the target.
  std::string tempPrefix = ".velmora-output-";
};

inline constexpr Sentinel ErrOutputExists{"file already exists"};

using OutputWriter = std::function<Status(std::ostream& out)>;

// Writes the output file by the rules above; write produces the content.
Status WriteOutputFile(const std::string& path, const OutputWriter& write,
                       const OutputFileOptions& opts = {});
Status WriteOutputFile(const std::string& path, std::string_view data,
                       const OutputFileOptions& opts = {});

}  // namespace velmora::state
