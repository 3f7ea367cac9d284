// The path layer for everything below the client's home and an install
// directory: the lock, recovery and quick-start directories, environment and
// compose files, certificates, records.
//
// Running as root for a sudo caller, every component below the home (or, for
// a directory outside it, the directory itself and what is below it) is opened
// one at a time without following a symbolic link; a link is refused with a
// message naming it, and what is created there is handed to the caller, so a
// later run without sudo can use it. Otherwise links are followed, and a file
// reached through one is replaced at its target: the link stays a link.
//
// State files are read only when they are regular files within a size cap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "state/files.h"

namespace velmora::state {

// The largest state file read: environment and compose files, records.
inline constexpr size_t stateFileMaxBytes = 1048576;

// A state file larger than its cap.
inline constexpr Sentinel ErrStateFileTooLarge{"state file is too large"};

// An open directory of the client's state; closed when it goes away.
class StateDir {
 public:
  StateDir() = default;
  StateDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  StateDir(StateDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  StateDir& operator=(StateDir&& o) noexcept;
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  ~StateDir();

  int fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // The path of a name in the directory, for messages.
  std::string PathOf(std::string_view name) const;

 private:
  int fd_ = -1;
  std::string path_;
};

struct StateDirOptions {
  // Missing directories are made (mode below, before the umask); under sudo
  // each one made is handed to the caller. Without it a missing directory
  // fails with an error of kind kNotFound.
  bool create = true;
  mode_t mode = 0700;
  // The directory is one the program owns: made here, it gets exactly mode.
  // One already there keeps its owner and mode under sudo; outside sudo its
  // mode is set when it belongs to this user, and one of another user that
  // this user may not write to is refused, naming it with its owner and mode.
  bool own = false;
};

Result<StateDir> OpenStateDir(const std::string& dir, const StateDirOptions& opts = {});

// The content of a state file; nullopt when it does not exist (outside sudo a
// dangling link counts as missing). Anything but a regular file is refused,
// and so is a file larger than maxBytes (an error that Is ErrStateFileTooLarge).
Result<FileContent> ReadStateFile(const StateDir& dir, std::string_view name,
                                  size_t maxBytes = stateFileMaxBytes);
Result<FileContent> ReadStateFile(const std::string& path, size_t maxBytes = stateFileMaxBytes);

// Replaces a state file atomically (a synced temporary file beside it, mode
// perm, renamed over it). Under sudo a link in its place is refused and the
// new file is handed to the caller; otherwise a link's target is replaced.
Status WriteStateFile(const StateDir& dir, std::string_view name, std::string_view data,
                      mode_t perm);
Status WriteStateFile(const std::string& path, std::string_view data, mode_t perm);

// Opens name in dir for reading and writing, created with mode 0600 when
// missing, never through a link; under sudo one made here is handed to the
// caller, one already there keeps its owner. Returns the descriptor.
Result<int> OpenStateLockFile(const StateDir& dir, std::string_view name);

// AcquireFileLock for name in dir.
Result<LockRelease> AcquireFileLockIn(const StateDir& dir, std::string_view name,
                                      std::chrono::nanoseconds timeout);

// Changes the group of name in dir, never through a link.
Status ChgrpStateFile(const StateDir& dir, std::string_view name, int64_t gid);

// Removes name from dir; a name already gone counts as removed.
Status RemoveStateFile(const StateDir& dir, std::string_view name);

// True when path is dir or lies below it (compared lexically).
bool PathIsWithin(const std::string& path, const std::string& dir);

// Whether an install directory (from a profile, an install record or --dir)
// may be used, planned, started, stopped, upgraded, removed, written or handed
// over. With or without sudo, it may not when a component of its path (taken
// as written, links looked at themselves and where they lead) is owned by a
// user other than the caller (the sudo caller under sudo) or root, or may be
// written without the sticky bit by others or by a group other than its
// owner's private group (WritableByOtherThanOwner). Running as root for a
// sudo caller, it may besides only when its path holds no "..", no component
// below the caller's home (or outside it) is a symbolic link or anything but
// a directory, and the directory, when it exists, is owned by the caller; a
// missing one is made for the caller. The error names the component and the
// reason.
Status CheckInstallDir(const std::string& dir);

}  // namespace velmora::state
