// Files and directories a person names on the command line (the path of a
// flag such as --tls-cert, --file or --dir), opened, listed and read with
// the rights of the person the program acts for.
//
// Running as root for a sudo caller, the open, the listing and the lstat
// are made by a short-lived child process that takes on the caller's user,
// group and supplementary groups and hands the descriptor or the entries
// back; the program itself keeps root. A file the caller could not read
// fails with the system's reason. Otherwise it is a plain open.
//
// No wait outlives the command: an open of a FIFO nobody writes to, a read
// of a FIFO or device that never ends, and the child doing an open, all end
// on the process's interrupt mark (the first interrupt, termination or
// hang-up signal) or when the caller's cancellation says so, with EINTR. The
// child never outlives the program: it has the default signal actions, dies
// with the thread that started it, and is killed and reaped when the wait
// for it ends early.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::state {

// Says whether a wait should end (the command's context ended); checked at
// least every 100 ms. The interrupt mark ends every wait without it.
using WaitCancelled = std::function<bool()>;

// The descriptor of path opened with flags (close-on-exec added), or -errno
// as open(2) fails; -EINTR when the wait was broken off.
int OpenUserFile(const std::string& path, int flags = O_RDONLY,
                 const WaitCancelled& cancelled = {});

// read(2) on a descriptor of OpenUserFile: waits for data on a pipe, FIFO or
// device without blocking the end of the command. The byte count, 0 at the
// end, or -1 with errno (EINTR when the wait was broken off).
ssize_t ReadUserFD(int fd, void* buf, size_t n, const WaitCancelled& cancelled = {});

// "<op> <path>: <reason>", with "interrupted" as the reason of EINTR.
std::string UserFileErrorText(std::string_view op, const std::string& path, int err);

inline constexpr Sentinel ErrUserFileTooLarge{"file too large"};

// The whole content of path; "open <path>: <reason>" or "read <path>:
// <reason>" when it cannot be had, "refusing to read <path>: it is larger
// than <maxBytes> bytes" (ErrUserFileTooLarge) past maxBytes: a device or
// FIFO that never ends stops there.
Result<std::string> ReadUserFile(const std::string& path, const WaitCancelled& cancelled = {},
                                 size_t maxBytes = SIZE_MAX);

// What lstat(2) tells of a path, as much as a directory walk needs.
struct UserPathInfo {
  mode_t mode = 0;
  off_t size = 0;
  struct timespec mtime {};
};

// lstat(2) of path with the caller's rights: 0, or -errno.
int LstatUserPath(const std::string& path, UserPathInfo& info, const WaitCancelled& cancelled = {});

// One entry of a directory: its name and its lstat, or the errno (err) that
// refused the lstat.
struct UserDirEntry {
  std::string name;
  int err = 0;
  UserPathInfo info;
};

// The entries of the directory path, "." and ".." left out, in the order the
// system lists them, each with its lstat made with the caller's rights. A
// link is not followed, path itself included. "open <path>: <reason>" or
// "readdirent <path>: <reason>" when it cannot be listed.
Result<std::vector<UserDirEntry>> ListUserDir(const std::string& path,
                                              const WaitCancelled& cancelled = {});

// A binary input stream over a file opened with OpenUserFile, for code that
// reads a stream. When the open fails the stream is failed and errno (and
// OpenError()) holds the reason. A failed read sets badbit, leaves the reason
// in errno and throws std::ios_base::failure with it when badbit is in the
// exception mask.
class UserFileStream : public std::istream {
 public:
  explicit UserFileStream(const std::string& path, int flags = O_RDONLY,
                          const WaitCancelled& cancelled = {});
  UserFileStream(const UserFileStream&) = delete;
  UserFileStream& operator=(const UserFileStream&) = delete;
  ~UserFileStream() override;

  bool is_open() const { return buf_ != nullptr; }
  int OpenError() const { return err_; }

 private:
  class Buf;
  std::unique_ptr<Buf> buf_;
  int err_ = 0;
};

}  // namespace velmora::state
