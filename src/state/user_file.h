// Files a person names on the command line (the path of a flag such as
// --tls-cert or --file), opened for reading with the rights of the person the
// program acts for.
//
// Running as root for a sudo caller, the open is made by a short-lived child
// process that takes on the caller's user, group and supplementary groups and
// hands the descriptor back; the program itself keeps root. A file the caller
// could not read fails with the system's reason. Otherwise it is a plain open.
#pragma once

#include <fcntl.h>

#include <ext/stdio_filebuf.h>
#include <istream>
#include <memory>
#include <string>

#include "base/error.h"

namespace velmora::state {

// The descriptor of path opened with flags (close-on-exec added), or -errno
// as open(2) fails.
int OpenUserFile(const std::string& path, int flags = O_RDONLY);

// The whole content of path; "open <path>: <reason>" or "read <path>:
// <reason>" when it cannot be had.
Result<std::string> ReadUserFile(const std::string& path);

// A binary input stream over a file opened with OpenUserFile, for code that
// reads a stream. When the open fails the stream is failed and errno (and
// OpenError()) holds the reason.
class UserFileStream : public std::istream {
 public:
  explicit UserFileStream(const std::string& path, int flags = O_RDONLY);
  UserFileStream(const UserFileStream&) = delete;
  UserFileStream& operator=(const UserFileStream&) = delete;
  ~UserFileStream() override;

  bool is_open() const { return buf_ != nullptr; }
  int OpenError() const { return err_; }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
  int err_ = 0;
};

}  // namespace velmora::state
