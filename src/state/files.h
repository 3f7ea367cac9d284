// The file layer under the client's state: where the home directory is, who
// the invoking user is behind sudo, handing files back to that user, advisory
// lock files, atomic replacement, and transactional read-modify-write of one
// file under its lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/environ.h"
#include "base/error.h"

namespace velmora::state {

// The client's home directory: $VELMORA_HOME_DIR when non-empty (returned as
// is), else ".velmora" in the sudo caller's home, else in the process's own
// ($HOME, else the user database); the variables are read through lookupEnv
// (an unset lookup sees none).
Result<std::string> ResolveVelmoraHomeDir(const base::EnvLookup& lookupEnv);

// The person on whose behalf the process runs.
struct InvokingUser {
  std::string Username;  // empty when it cannot be found
  int64_t UID = -1;
  int64_t GID = -1;
  std::string Home;        // empty when it cannot be found
  bool UnderSudo = false;  // both SUDO_UID and SUDO_GID held valid numbers
};

// SUDO_USER, SUDO_UID, SUDO_GID, HOME and USER are read through lookupEnv.
Result<InvokingUser> ResolveInvokingUser(const base::EnvLookup& lookupEnv);

// Hands the path to SUDO_UID:SUDO_GID; does nothing when either is unset.
// The path is opened without following a symbolic link (a symlink is
// refused) and changed through its descriptor.
Status ChownToSudoUser(const std::string& path);
// The same for a whole tree, in lexical order, root first; links are
// changed themselves and never followed.
Status ChownRecursiveToSudoUser(const std::string& root);

// True when the effective user is root and the process runs for a sudo
// caller (SUDO_UID and SUDO_GID hold numbers): state files are then opened
// without following symbolic links and handed over to that caller.
bool RunningAsRootForSudoCaller();

// The sudo caller's user and group IDs while RunningAsRootForSudoCaller().
std::optional<std::pair<int64_t, int64_t>> SudoCallerIDs();

// The user whose home, profile file and install records are trusted: the
// sudo caller while running as root for one, else the effective user.
int64_t TrustedUserID();

// Who besides its owner may write what has this owner, group and mode:
// others, or its group when that is not the owner's private group (its
// primary group, with no other member), as a umask of 002 makes them; or a
// user or group that its access ACL names, where its mask (the group bits)
// lets them write. The ACL is read through fd, the file opened (O_PATH will
// do; path names it where the descriptor cannot be asked), and only when the
// group bits allow writing; -1 reads none. With named entries the private
// group counts for nothing.
enum class OtherWriters { kNone, kGroupOrOthers, kNamedInACL };
OtherWriters WhoElseMayWrite(int64_t uid, int64_t gid, unsigned mode, int fd,
                             const std::string& path = {});

// True when WhoElseMayWrite names anyone.
bool WritableByOtherThanOwner(int64_t uid, int64_t gid, unsigned mode, int fd,
                              const std::string& path = {});

// What CheckOwnedByUserOrRoot refuses.
inline constexpr Sentinel ErrNotOwnedByUserOrRoot{"another user could change it"};

// The rule for the home, the profile file and the install records: Ok when
// what has this owner, group and mode (open at fd, for its ACL) belongs to
// TrustedUserID() or root and WritableByOtherThanOwner is false; otherwise
// "refusing to use <what> <path>: ..." naming its owner and mode (an error
// that Is ErrNotOwnedByUserOrRoot).
Status CheckOwnedByUserOrRoot(std::string_view what, const std::string& path, int64_t uid,
                              int64_t gid, unsigned mode, int fd);

// Makes sure dir (the client's home directory) exists: missing directories,
// parents included, are created with mode 0700 and handed to the sudo caller;
// a directory already there keeps its owner and mode, and is refused unless
// CheckOwnedByUserOrRoot accepts it. The path is walked one component at a
// time as an output file's is (state/output_file.h): a symbolic link on the
// way that another user may have planted is refused, the user's own are
// followed, and where the last link leads is checked, except for a sudo
// caller, for whom a home that is a symbolic link is refused. When refused,
// nothing is created or handed over; a refusal of the owner rule or of a
// planted link Is ErrNotOwnedByUserOrRoot.
Status EnsureHomeDir(const std::string& dir);

// The refusals of EnsureHomeDir without creating or changing anything: Ok for
// a missing home.
Status CheckHomeDir(const std::string& dir);

// True for an existing non-directory; a directory is an error.
Result<bool> FileExists(const std::string& path);
Status FileIsReadable(const std::string& path);

// Releases an acquired file lock. Calling it more than once, or letting it go
// out of scope after a call, does nothing more; dropping it unreleased
// releases the lock.
class LockRelease {
 public:
  LockRelease() = default;
  explicit LockRelease(int fd) : fd_(fd) {}
  LockRelease(LockRelease&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockRelease& operator=(LockRelease&& o) noexcept;
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  ~LockRelease() { (*this)(); }

  void operator()();
  // The descriptor of the open lock file (-1 once released).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Pause between attempts to take a lock.
inline constexpr std::chrono::milliseconds lockRetryInterval{250};

// Takes an exclusive advisory lock on lockPath (created 0600 when missing,
// never deleted), polling until timeout.
Result<LockRelease> AcquireFileLock(const std::string& lockPath, std::chrono::nanoseconds timeout);

// Fault-injection hook of an atomic write: asked with a step name ("write",
// "sync", "chmod", "close", "rename"); an error makes that step fail.
using AtomicWriteFailPointFunc = std::function<Status(std::string_view step)>;

struct AtomicWriteOptions {
  AtomicWriteFailPointFunc failPoint;  // unset: no step is made to fail
};

// Writes data to a temporary file beside path, syncs it, gives it perm and
// renames it over path.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm,
                       const AtomicWriteOptions& opts = {});

// Content of a file: nullopt when the file does not exist; a present file may
// be empty.
using FileContent = std::optional<std::string>;

using MutateFunc = std::function<Result<std::string>(const FileContent& old)>;
using ReadFunc = std::function<Status(const FileContent& content)>;

// One file under transactional update: Update serialises writers across
// processes on the ".lock" neighbour and replaces the file atomically; View
// reads without a lock. A symbolic link at the path is followed (read through
// it, its target replaced, a dangling one is a missing file), except when
// running as root for a sudo caller, where it is refused. With guardedAs set
// ("profile file", "install record"), the file is refused before it is read
// unless CheckOwnedByUserOrRoot accepts it.
class TxFile {
 public:
  TxFile(std::string path, mode_t perm, std::chrono::nanoseconds timeout,
         AtomicWriteOptions write = {}, std::string guardedAs = {})
      : path_(std::move(path)),
        perm_(perm),
        timeout_(timeout),
        write_(std::move(write)),
        guardedAs_(std::move(guardedAs)) {}

  const std::string& Path() const { return path_; }
  std::string LockPath() const { return path_ + ".lock"; }

  Status Update(const MutateFunc& mutate) const;
  Status View(const ReadFunc& read) const;

 private:
  std::string path_;
  mode_t perm_;
  std::chrono::nanoseconds timeout_;
  AtomicWriteOptions write_;  // of the replacing write
  std::string guardedAs_;     // empty: no owner check
};

TxFile NewTxFile(std::string path, mode_t perm, std::chrono::nanoseconds timeout,
                 AtomicWriteOptions write = {}, std::string guardedAs = {});

}  // namespace velmora::state
