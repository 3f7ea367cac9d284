// Files a user names for a command's output (-o, --output, --log-file):
//
//   - a regular file or a new path is written to a temporary file in its
//     directory, synced, and renamed over it, so a failed write leaves the old
//     file as it was;
//   - an existing device or FIFO (/dev/null, /dev/stdout, a named pipe) is
//     opened and written in place, never replaced;
//   - a symbolic link is followed and its target replaced (the link stays a
//     link; a dangling link's target is created), except a link that
//     another user may have planted: one in a sticky directory that others
//     may write, owned by neither the process, its sudo caller, nor the
//     directory's owner, is refused with an error naming it (whatever the
//     system's own protection of such links says);
//   - by the same rule, a FIFO, socket, device or file that another user may
//     have put there is refused, never written, replaced or appended to;
//   - a file with more than one hard link is never appended to;
//   - a file put in place of an existing one keeps that file's mode only
//     when it was the caller's own with no other name; else only its owner's
//     permissions, so that it is never open to others on account of a file
//     someone else made.
//
// The path is walked one component at a time from an open directory,
// without letting the system follow a link: each link is looked at before
// it is followed, and the file is made, replaced or opened in the directory
// that was opened, so what is checked is what is written.
//
// Errors name the path that failed. A write or open that an interrupt broke
// off ends with base::InterruptedError instead of being retried.
//
// The temporary file is a StagedFile: unnamed until it is linked in where the
// file system offers that, so not even a crash leaves it behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/environ.h"
#include "base/error.h"
#include "base/std_streams.h"

namespace velmora::state {

// The standard streams' writer over an output file's descriptor: on a pipe,
// FIFO or terminal the first signal ends a write that would block, and the
// failure names the file.
class FdOutBuf : public base::FdWriteBuf {
 public:
  FdOutBuf(int fd, std::string name) : FdWriteBuf(fd), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // The failure of the write that failed as an error naming the file, or Ok.
  Status Err() const;

 private:
  std::string name_;
};

inline constexpr Sentinel ErrOutputExists{"file already exists"};
// A symbolic link refused by the rule above: another user may have planted it.
inline constexpr Sentinel ErrPlantedByAnother{"symbolic link another user may have planted"};

// Learns the umask where the process status does not give it (no /proc):
// to be called once at start, before any thread, since learning it so sets
// it for a moment. New output files get their mode less the umask, read
// from the status and never set.
void LearnUmaskAtStart();

// Whether staged files may be unnamed (O_TMPFILE): true unless, in a build
// with the test seams, the variable VELMORA_TEST_NO_TMPFILE is set to
// anything, which makes them take the road of file systems without unnamed
// files.
bool UnnamedStagingAllowed(const base::EnvLookup& lookupEnv);

// How long a staged file waits, locked, before it takes its final name: in a
// build with the test seams, VELMORA_TEST_STAGING_RENAME_DELAY_MS (a whole
// number of milliseconds, up to a minute); zero otherwise.
std::chrono::milliseconds StagingRenameDelay(const base::EnvLookup& lookupEnv);

// A file written in a directory and put in place only once it is whole.
// Where the file system offers it (O_TMPFILE) the file has no name until
// Commit links it in, so a process that dies while writing it leaves
// nothing; elsewhere it gets a fresh name of its own, made exclusively and
// tracked, so that every error road and a second signal remove it. It is
// locked while open, and Create first removes the files of its prefix that
// dead processes left in dir (see state/staging.h). Its mode
// is only what SetMode gives it (0600 until then), whatever the umask or an
// earlier file of any name.
class StagedFile {
 public:
  // A staged file in dir; prefix begins the name it has on the named road
  // (followed by random characters), label is what errors call the file
  // while it has no name. The error of a failed creation is the system's
  // reason alone.
  static Result<StagedFile> Create(const std::string& dir, std::string_view prefix,
                                   bool allowUnnamed, std::string label);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  // Closes the file; a file never committed is gone.
  ~StagedFile();

  // Open for reading and writing.
  int fd() const { return fd_; }
  bool Unnamed() const { return unnamed_; }
  // What errors call the file: its temporary name, or the label.
  const std::string& Name() const { return unnamed_ ? label_ : path_; }

  Status SetMode(mode_t mode);
  // Syncs the file, then puts it at target: replacing whatever is there, or
  // with noReplace only where nothing is (an error that Is(ErrOutputExists)
  // otherwise). The file is held, and so locked, until it has its name
  // there. After a failure the file is still staged, never half in place.
  Status Commit(const std::string& target, bool noReplace = false);
  // Makes Commit wait this long before the rename (see StagingRenameDelay).
  void DelayRename(std::chrono::milliseconds delay) { renameDelay_ = delay; }

 private:
  StagedFile(int fd, bool unnamed, std::string dir, std::string prefix, std::string path,
             std::string label, int slot);

  int fd_ = -1;
  bool unnamed_ = false;
  bool committed_ = false;
  std::string dir_, prefix_, path_, label_;
  int slot_ = -1;  // of the second-signal removal
  std::chrono::milliseconds renameDelay_{};
};

// The path a chain of symbolic links starting at path ends at (path itself
// when it is not a link). The end may not exist (a dangling link). For the
// program's own state files; an output file is never resolved this way.
Result<std::string> ResolveSymlinkTarget(const std::string& path);

struct OutputFileOptions {
  // Mode of a file that did not exist, before the umask; an existing file
  // keeps its mode as the rules above say.
  mode_t newFileMode = 0644;
  // Refuses an existing destination that is not a regular file with
  // "output destination must be a regular file".
  bool regularOnly = false;
  // Never replaces anything at path (a file, a link, a device): the write
  // fails with an error that Is(ErrOutputExists) when the name is taken,
  // also when it is taken while the content is written.
  bool noReplace = false;
  // Start of the temporary file's name beside the target, where it has one.
  std::string tempPrefix = ".velmora-output-";
  // The temporary file may be unnamed (see UnnamedStagingAllowed).
  bool allowUnnamed = true;
  // How long the temporary file waits before its rename (see
  // StagingRenameDelay).
  std::chrono::milliseconds renameDelay{};
};

using OutputWriter = std::function<Status(std::ostream& out)>;

// Writes the output file by the rules above; write produces the content.
Status WriteOutputFile(const std::string& path, const OutputWriter& write,
                       const OutputFileOptions& opts = {});
Status WriteOutputFile(const std::string& path, std::string_view data,
                       const OutputFileOptions& opts = {});

// Opens what the path of a directory leads to (for reading where it may be
// read as a directory, else O_PATH; never following a link itself), reached as an output file's
// path is: each symbolic link on the way looked at before it is followed, and one another user may
// have planted refused (an error that Is ErrPlantedByAnother, naming it); with followLast false a
// link in the last place is what is opened. The path may end in a separator. Nullopt when a
// component does not exist.
Result<std::optional<int>> OpenReachedPath(const std::string& path, bool followLast);

// Opens the output file at path for appending (a log), reached by the same
// rules: a missing file is made with newFileMode (before the umask), a
// device or FIFO is opened where it is, and a file with another name is
// refused. The descriptor, or an error naming the path that failed.
Result<int> OpenOutputForAppend(const std::string& path, mode_t newFileMode = 0644);

}  // namespace velmora::state
