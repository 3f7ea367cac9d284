/*
 * Wraps the POSIX and Linux calls for opening, locking, ownership, user lookups, ACLs, child
 * processes and random bytes, so that callers get plain results instead of errno. Calls that a
 * signal can interrupt are mostly repeated on EINTR. The ownership test builds on the user
 * lookups: a group counts as private only after the owner's entry, the group's member list and a
 * walk over the user database all agree. Both permission checks answer on the cautious side when
 * the system gives no clear reply: the group is then not private, and the ACL does grant writing.
 */
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <linux/xattr.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/child_env.h"
#include "base/environ.h"
#include "base/error.h"
#include "base/os_error.h"
#include "state/platform.h"

namespace velmora::state::platform {

Error SysError(std::string_view op, std::string_view path, int err) {
  // An open with O_NOFOLLOW reports a link in the final place as ELOOP, whose system text speaks
  // of too many levels of links, so it gets its own wording.
  std::string reason = err == ELOOP ? "refusing to follow a symbolic link" : base::ErrnoText(err);
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

int OpenNoFollow(const std::string& path, int flags, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    // The negated errno shares the return value with descriptors, which are never negative;
    // callers test for a value below zero.
    if (errno != EINTR) return -errno;
  }
}

// The flock lock belongs to the open file description: a second open of the same file competes
// with it even within one process, and closing the last descriptor of that description releases
// it.
LockAttempt TryLockExclusive(int fd, int& err) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockAttempt::kAcquired;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK || errno == EAGAIN) return LockAttempt::kBusy;
    err = errno;
    return LockAttempt::kFailed;
  }
}

void Unlock(int fd) { (void)::flock(fd, LOCK_UN); }

// An ID of -1 becomes the largest uid_t or gid_t in the cast, which the system call takes as
// "leave unchanged".
int ChownFd(int fd, int64_t uid, int64_t gid) {
  if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return errno;
  return 0;
}

int LChown(const std::string& path, int64_t uid, int64_t gid) {
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return errno;
  return 0;
}

namespace {

// Runs one of the reentrant lookups with a buffer that grows on demand. The fields of pw point
// into buf, so they are copied into the entry before buf goes away.
template <typename Lookup>
std::optional<PasswdEntry> lookupPasswd(Lookup lookup) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  for (;;) {
    std::string buf(size, '\0');
    struct passwd pw;
    struct passwd* result = nullptr;
    int rc = lookup(&pw, buf.data(), buf.size(), &result);
    // Starting from 1024, the buffer doubles up to 1048576 bytes; an ERANGE at that size ends as
    // no entry.
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    // A failed lookup and a user that does not exist look the same to the caller.
    if (rc != 0 || result == nullptr) return std::nullopt;
    return PasswdEntry{pw.pw_name != nullptr ? pw.pw_name : "",
                       pw.pw_dir != nullptr ? pw.pw_dir : "", static_cast<int64_t>(pw.pw_gid)};
  }
}

}  // namespace

std::optional<PasswdEntry> LookupUserByName(const std::string& name) {
  return lookupPasswd([&](struct passwd* pw, char* buf, size_t len, struct passwd** out) {
    return ::getpwnam_r(name.c_str(), pw, buf, len, out);
  });
}

std::optional<PasswdEntry> LookupUserByID(int64_t uid) {
  // Without the range check the cast would wrap: 4294967296 would become 0 and find root.
  if (uid < 0 || uid > static_cast<int64_t>(static_cast<uid_t>(-1))) return std::nullopt;
  return lookupPasswd([&](struct passwd* pw, char* buf, size_t len, struct passwd** out) {
    return ::getpwuid_r(static_cast<uid_t>(uid), pw, buf, len, out);
  });
}

bool GroupIsPrivateTo(int64_t uid, int64_t gid) {
  auto owner = LookupUserByID(uid);
  // This also keeps gid in range for the casts below, as it now equals a value read from the user
  // database.
  if (!owner || owner->gid != gid) return false;
  // The group's own list names no one else.
  {
    long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
    for (;;) {
      std::string buf(size, '\0');
      struct group gr;
      struct group* result = nullptr;
      int rc = ::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &result);
      // Member lists can be long, so the limit here is higher than for a user entry: 16 MiB.
      if (rc == ERANGE && size < (1u << 24)) {
        size *= 2;
        continue;
      }
      if (rc != 0 || result == nullptr) return false;
      for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
        // The owner may be listed in their own group; a different name ends the test.
        if (owner->name != *m) return false;
      }
      break;
    }
  }
  // Nor is it the primary group of anyone else. The walk over the user
  // database shares one position per process.
  static std::mutex walk;
  // Held until the function returns, so another thread calling it cannot rewind or advance the
  // walk midway.
  std::lock_guard<std::mutex> held(walk);
  ::setpwent();
  bool alone = true;
  size_t size = 16384;
  std::string buf(size, '\0');
  for (;;) {
    struct passwd pw;
    struct passwd* result = nullptr;
    int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE && size < (1u << 24)) {
      size *= 2;
      buf.assign(size, '\0');
      continue;
    }
    if (rc != 0 || result == nullptr) {
      // A database that cannot be read to its end proves nothing.
      if (rc != 0 && rc != ENOENT) alone = false;
      break;
    }
    // Users are compared by ID, so a second name for the same uid does not make the group shared.
    if (static_cast<int64_t>(pw.pw_gid) == gid && static_cast<int64_t>(pw.pw_uid) != uid) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

namespace {

// The access ACL of the file open at fd (or, where the descriptor cannot be
// asked, at path, not following a link there) as the kernel stores it: empty
// when there is none, nullopt when it cannot be read.
std::optional<std::string> readAccessACL(int fd, const std::string& path) {
  // An O_PATH descriptor has no attributes to read on older kernels: its
  // file is reached through /proc, or by its path where /proc is missing.
  const std::string viaProc = fmt::format("/proc/self/fd/{}", fd);
  // Leaves errno from the last call tried, which the loop below uses to tell "no ACL" from a
  // failure.
  auto get = [&](void* buf, size_t size) {
    ssize_t n = ::fgetxattr(fd, XATTR_NAME_POSIX_ACL_ACCESS, buf, size);
    if (n < 0 && errno == EBADF) {
      n = ::getxattr(viaProc.c_str(), XATTR_NAME_POSIX_ACL_ACCESS, buf, size);
      if (n < 0 && errno == ENOENT && !path.empty()) {
        n = ::lgetxattr(path.c_str(), XATTR_NAME_POSIX_ACL_ACCESS, buf, size);
      }
    }
    return n;
  };
  // The size is asked first and the value read second, and the ACL may change in between. Eight
  // attempts bound the loop; after that the ACL counts as unreadable.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = get(nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA || errno == ENOTSUP) return std::string();
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    std::string acl(static_cast<size_t>(size), '\0');
    ssize_t n = get(acl.data(), acl.size());
    if (n >= 0) {
      acl.resize(static_cast<size_t>(n));
      return acl;
    }
    if (errno == ENODATA) return std::string();
    // Grown meanwhile: asked again.
    if (errno != ERANGE && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool AccessACLLetsNamedEntriesWrite(int fd, const std::string& path) {
  auto acl = readAccessACL(fd, path);
  if (!acl) return true;
  if (acl->empty()) return false;
  // A little-endian header (the version) followed by entries of a tag, the
  // permissions and an ID.
  posix_acl_xattr_header header;
  // The length must be a header plus whole entries, or the loop below would read past the end.
  if (acl->size() < sizeof header ||
      (acl->size() - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) {
    return true;
  }
  std::memcpy(&header, acl->data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return true;
  bool named = false, namedWrite = false;
  // Stays empty until a mask entry is seen. With a named user granted rw- and a mask of r--, named
  // is true but maskWrite is false, so the result is false. With no mask, the named entries' own
  // permissions decide.
  std::optional<bool> maskWrite;
  for (size_t at = sizeof header; at < acl->size(); at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry;
    std::memcpy(&entry, acl->data() + at, sizeof entry);
    const unsigned tag = le16toh(entry.e_tag);
    const bool write = (le16toh(entry.e_perm) & ACL_WRITE) != 0;
    if (tag == ACL_USER || tag == ACL_GROUP) {
      named = true;
      namedWrite = namedWrite || write;
    } else if (tag == ACL_MASK) {
      maskWrite = write;
    }
  }
  // Named entries come with a mask, which bounds what they grant.
  return named && maskWrite.value_or(namedWrite);
}

Result<std::string> OwnHomeDir(const base::EnvLookup& lookupEnv) {
  // An empty $HOME is treated like an unset one.
  if (std::string home = lookupEnv ? lookupEnv("HOME") : ""; !home.empty()) return home;
  if (auto pw = LookupUserByID(OwnUID()); pw && !pw->home.empty()) return pw->home;
  return Fail("could not determine the home directory: $HOME is not defined");
}

int64_t OwnUID() { return static_cast<int64_t>(::getuid()); }
int64_t OwnGID() { return static_cast<int64_t>(::getgid()); }

std::optional<std::string> RunCaptureStdout(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes on
  // descriptor 1 does not carry the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end in
  // a null pointer.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const base::ChildEnvironment env;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                          const_cast<char* const*>(env.get()));
  // The parent's write end has to be closed before reading, since read reports the end only once
  // no writer is left.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  // The output is drained before waiting: a child that fills the pipe would block, and waiting for
  // it first would never end.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);

  int status = 0;
  // Reaps the child, so that none is left as a zombie, also when its output is then dropped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string RandomHex(int bytes) {
  std::string raw(static_cast<size_t>(bytes), '\0');
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each round continues after those already
  // there.
  while (got < raw.size()) {
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Only the bytes still missing are filled from the fallback, one call for each.
  if (got < raw.size()) {
    std::random_device rd;
    for (size_t i = got; i < raw.size(); ++i) raw[i] = static_cast<char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type keeps the shift within 0 to 15; the byte 0xa3 gives "a3", high half first.
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace velmora::state::platform
