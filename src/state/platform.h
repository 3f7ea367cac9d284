// The host calls under the file layer that differ between platforms: advisory
// locks, ownership changes, the user database, child processes and random
// bytes. Internal to the state module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environ.h"
#include "base/error.h"

namespace velmora::state::platform {

// "op path: reason" with the system's reason for errno err, in lower case.
Error SysError(std::string_view op, std::string_view path, int err);

// Opens path with the given flags without following a final symbolic link;
// a symbolic link is refused. Returns the descriptor or -errno.
int OpenNoFollow(const std::string& path, int flags, unsigned mode = 0);

enum class LockAttempt { kAcquired, kBusy, kFailed };
// One non-blocking attempt at an exclusive lock; err is set on kFailed.
LockAttempt TryLockExclusive(int fd, int& err);
void Unlock(int fd);

// Changes owner and group through the descriptor; -1 leaves one unchanged.
// Returns 0 or errno.
int ChownFd(int fd, int64_t uid, int64_t gid);
// Changes owner and group of the path itself, never following a link.
int LChown(const std::string& path, int64_t uid, int64_t gid);

struct PasswdEntry {
  std::string name;
  std::string home;
  int64_t gid = -1;  // the primary group
};
std::optional<PasswdEntry> LookupUserByName(const std::string& name);
std::optional<PasswdEntry> LookupUserByID(int64_t uid);

// True when gid is the private group of the user uid: that user's primary
// group, which lists no other member and is no other user's primary group.
bool GroupIsPrivateTo(int64_t uid, int64_t gid);

// True when the access ACL of the file open at fd (an O_PATH descriptor will
// do; path names it where the system cannot read through one) names a user
// or group and its mask lets them write; also when the ACL cannot be read or
// makes no sense, as nothing is proven then. False for a file without an
// access ACL, or on a file system without ACLs.
bool AccessACLLetsNamedEntriesWrite(int fd, const std::string& path);

// The process's own home directory ($HOME through lookupEnv, else the user
// database).
Result<std::string> OwnHomeDir(const base::EnvLookup& lookupEnv);
int64_t OwnUID();
int64_t OwnGID();

// Runs the program (searched on PATH, no shell) with stdin and stderr on
// /dev/null and returns its standard output; none when it cannot be started
// or does not exit with status 0.
std::optional<std::string> RunCaptureStdout(const std::vector<std::string>& argv);

// A random lower-case hexadecimal text of 2*bytes characters.
std::string RandomHex(int bytes);

}  // namespace velmora::state::platform
