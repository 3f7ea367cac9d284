/*
 * Decides which user the process acts for, and uses the answer to find, create, check and hand
 * over the client's home directory and files. The sudo variables are the common input: parsed into
 * a pair of IDs, they choose the trusted owner, the owner given to new directories, and whether a
 * link in the home's last place is followed. A home goes through one check, which opens what the
 * path leads to, reads its status from that descriptor and applies the owner and writer rule.
 * Creating a home runs that check before and after the directories are made. Path helpers, file
 * probes and the release of a held lock complete the layer.
 */
#include "state/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "base/environ.h"
#include "base/text.h"
#include "state/output_file.h"
#include "state/path_util.h"
#include "state/platform.h"
#include "state/user_file.h"

namespace velmora::state {

using pathutil::BaseName;
using pathutil::DirName;
using pathutil::JoinPath;

namespace {

// A variable through the caller's lookup; an unset lookup sees none.
std::string readVar(const base::EnvLookup& lookupEnv, const char* name) {
  return lookupEnv ? lookupEnv(name) : std::string();
}

// A decimal integer with an optional sign, as the sudo variables carry them.
Result<int64_t> parseInt(std::string_view s) {
  std::string_view d = s;
  bool negative = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return Failf("parsing {}: invalid syntax", base::Quote(s));
  // The negative range reaches one further than the positive: "-9223372036854775808" parses, while
  // the same digits without the sign are out of range.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : d) {
    if (c < '0' || c > '9') return Failf("parsing {}: invalid syntax", base::Quote(s));
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never exceeds limit. With limit 9223372036854775807 and v
    // 922337203685477580, a next digit 7 still fits, but 8 lowers the quotient to
    // 922337203685477579 and counts as overflow. The loop goes on after an overflow, so a bad
    // character further along is still reported as invalid syntax and not as out of range.
    if (v > (limit - digit) / 10) overflow = true;
    if (!overflow) v = v * 10 + digit;
  }
  if (overflow) return Failf("parsing {}: value out of range", base::Quote(s));
  // The negation is done unsigned, because the magnitude 2^63 has no positive int64_t to negate.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Drops the reason of a failed parse and leaves out untouched, so a caller's initial value
// survives bad input.
bool atoiOK(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  auto v = parseInt(s);
  if (!v) return false;
  out = *v;
  return true;
}

// The first line of the text, trimmed, split at every ":".
std::vector<std::string> firstFields(std::string_view out) {
  std::string_view line = base::TrimSpace(out);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  return base::Split(line, ":");
}

// Takes the home as the last field but one: "ann:x:1000:1000:Ann:/home/ann:/bin/sh" has 7 fields,
// and index 5 is "/home/ann". Fewer than 7 fields or an empty home counts as not found, which lets
// the caller try its next source.
std::optional<std::string> parsePasswdHome(std::string_view out) {
  auto fields = firstFields(out);
  if (fields.size() < 7) return std::nullopt;
  const std::string& home = fields[fields.size() - 2];
  if (home.empty()) return std::nullopt;
  return home;
}

// The key may be a user name or a numeric ID, since getent accepts both. A failed run is the same
// as no entry.
std::optional<std::string> getentHome(const std::string& key) {
  auto out = platform::RunCaptureStdout({"getent", "passwd", key});
  if (!out) return std::nullopt;
  return parsePasswdHome(*out);
}

// Tries the name first, then the ID, and for each the user lookup before getent; the first hit
// wins. An ID that does not parse skips the lookup but is still handed to getent as text. The
// effective user is not looked at here, so the variables count even when the process is not root.
std::optional<std::string> resolveSudoUserHome(const base::EnvLookup& lookupEnv) {
  std::string sudoUser = readVar(lookupEnv, "SUDO_USER");
  if (!sudoUser.empty()) {
    if (auto pw = platform::LookupUserByName(sudoUser)) return pw->home;
    if (auto home = getentHome(sudoUser)) return home;
  }
  std::string sudoUID = readVar(lookupEnv, "SUDO_UID");
  if (!sudoUID.empty()) {
    int64_t uid = 0;
    if (atoiOK(sudoUID, uid)) {
      if (auto pw = platform::LookupUserByID(uid)) return pw->home;
    }
    if (auto home = getentHome(sudoUID)) return home;
  }
  return std::nullopt;
}

// The sudo caller's IDs as the process's environment gives them; nullopt
// when either variable is unset.
Result<std::optional<std::pair<int64_t, int64_t>>> sudoIDs() {
  const base::EnvLookup lookupEnv = base::ProcessEnv;
  std::string su = readVar(lookupEnv, "SUDO_UID");
  std::string sg = readVar(lookupEnv, "SUDO_GID");
  // One variable without the other is no caller, not an error; only a value that is set but
  // unparsable fails.
  if (su.empty() || sg.empty()) return std::optional<std::pair<int64_t, int64_t>>();
  auto uid = parseInt(su);
  if (!uid) return std::unexpected(uid.error());
  auto gid = parseInt(sg);
  if (!gid) return std::unexpected(gid.error());
  return std::optional(std::pair(*uid, *gid));
}

// Changes owner and/or group of path through a descriptor opened without
// following a link.
Status chownNoFollow(const std::string& path, int64_t uid, int64_t gid) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. A failure comes
  // back as a negative errno, hence -fd in the error.
  int fd = platform::OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return Fail(platform::SysError("chown", path, -fd));
  // Changing through the descriptor acts on the very file that was opened, even if the name is
  // given to another file meanwhile.
  int err = platform::ChownFd(fd, uid, gid);
  ::close(fd);
  if (err != 0) return Fail(platform::SysError("chown", path, err));
  return Ok();
}

// Changes the entry itself, then descends if it is a directory. The first failure stops the walk,
// and what was changed before it stays changed.
Status chownTree(const std::string& path, int64_t uid, int64_t gid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(platform::SysError("lstat", path, errno));
  if (int err = platform::LChown(path, uid, gid); err != 0) {
    return Fail(platform::SysError("lchown", path, err));
  }
  if (!S_ISDIR(st.st_mode)) return Ok();

  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(platform::SysError("open", path, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call because the work in the loop may set it too.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno. All names are collected and the directory
  // closed before descending, so a deep tree does not hold one open directory per level.
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return Fail(platform::SysError("readdirent", path, readErr));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) VELMORA_TRY(chownTree(JoinPath(path, n), uid, gid));
  return Ok();
}

}  // namespace

// Adds a slash only where one is needed: "/" and "a" give "/a", "/h" and "a" give "/h/a", and an
// empty dir gives the name alone.
std::string pathutil::JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return fmt::format("{}{}", dir, name);
  return fmt::format("{}/{}", dir, name);
}

// Works on the text alone: "a" gives ".", "/a" gives "/", "/a/b" gives "/a", and a trailing slash
// counts as a separator, so "/a/" gives "/a".
std::string pathutil::DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A path that ends in a slash has an empty base name.
std::string pathutil::BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates the missing parents first by calling itself, and stops at the first directory that
// exists, which is left as it is. Only directories made here get mode (less the umask) and the
// owner in ids.
Status pathutil::MakeDirs(const std::string& dir, mode_t mode,
                          const std::optional<std::pair<int64_t, int64_t>>& ids) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(platform::SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") VELMORA_TRY(MakeDirs(parent, mode, ids));
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat above; that is success, but it is
    // not handed over. A trailing slash ends here too: for "/a/b/" the parent "/a/b" is made
    // first, and the second mkdir then finds it.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(platform::SysError("mkdir", dir, err));
  }
  // A failed handover does not fail the creation; the directory then keeps the owner it was made
  // with.
  if (ids) (void)platform::LChown(dir, ids->first, ids->second);
  return Ok();
}

bool RunningAsRootForSudoCaller() { return SudoCallerIDs().has_value(); }

// IDs that do not parse are treated as no sudo caller here, whereas the chown functions below
// report them as an error.
std::optional<std::pair<int64_t, int64_t>> SudoCallerIDs() {
  if (::geteuid() != 0) return std::nullopt;
  auto ids = sudoIDs();
  if (!ids) return std::nullopt;
  return *ids;
}

int64_t TrustedUserID() {
  if (auto ids = SudoCallerIDs()) return ids->first;
  return static_cast<int64_t>(::geteuid());
}

OtherWriters WhoElseMayWrite(int64_t uid, int64_t gid, unsigned mode, int fd,
                             const std::string& path) {
  // The cheap tests on the mode come first: 0644 and 0666 are settled without reading an ACL or
  // looking up a group. Only a mode such as 0664 gets to the ACL and then to the question whether
  // the group is private.
  if ((mode & S_IWOTH) != 0) return OtherWriters::kGroupOrOthers;
  // With an access ACL the group bits are its mask: without write there, no
  // entry it names may write either.
  if ((mode & S_IWGRP) == 0) return OtherWriters::kNone;
  if (fd >= 0 && platform::AccessACLLetsNamedEntriesWrite(fd, path)) {
    return OtherWriters::kNamedInACL;
  }
  return platform::GroupIsPrivateTo(uid, gid) ? OtherWriters::kNone : OtherWriters::kGroupOrOthers;
}

bool WritableByOtherThanOwner(int64_t uid, int64_t gid, unsigned mode, int fd,
                              const std::string& path) {
  return WhoElseMayWrite(uid, gid, mode, fd, path) != OtherWriters::kNone;
}

namespace {

// The sentinel goes in as the cause, so callers can test for this refusal with Is whatever the
// message says.
Error notOwnedError(std::string message) {
  return Error::WithCause(std::move(message), Error::From(ErrNotOwnedByUserOrRoot));
}

}  // namespace

Status CheckOwnedByUserOrRoot(std::string_view what, const std::string& path, int64_t uid,
                              int64_t gid, unsigned mode, int fd) {
  const int64_t user = TrustedUserID();
  std::string_view why;
  // Root is accepted beside the trusted user, but a right owner is not enough: a file of either is
  // still refused when someone else may write to it.
  if (uid != user && uid != 0) {
    why = "neither the invoking user nor root";
  } else {
    // The path may be a link's name: the ACL is read through fd alone.
    switch (WhoElseMayWrite(uid, gid, mode, fd)) {
      case OtherWriters::kNone:
        return Ok();
      case OtherWriters::kGroupOrOthers:
        why = "and group or others besides its owner may write to it";
        break;
      case OtherWriters::kNamedInACL:
        why = "and users or groups its ACL names may write to it";
        break;
    }
  }
  // The mask drops the file type bits, so a regular file's 0100664 is shown as 0664.
  return Fail(
      notOwnedError(fmt::format("refusing to use {} {}: it is owned by uid {} with mode "
                                "{:04o}, {}",
                                what, path, uid, mode & 07777, why)));
}

namespace {

// Why a home directory with this status (open at fd) may not be used for
// the caller; Ok when it may.
Status homeRefusal(const std::string& dir, const struct stat& st, int fd) {
  // The status is that of a link only when the descriptor was opened on the link itself, as
  // happens when the last link is not followed.
  if (S_ISLNK(st.st_mode)) {
    return Failf("refusing to use home directory {}: it is a symbolic link", dir);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(platform::SysError("mkdir", dir, ENOTDIR));
  return CheckOwnedByUserOrRoot("home directory", dir, st.st_uid, st.st_gid, st.st_mode, fd);
}

// The home as its path leads to it, walked as an output file's path is: a
// link on the way that another user may have planted is refused, the
// user's own are followed, and so is a link in the last place except for a
// sudo caller. Ok when there is no home yet; else homeRefusal of what was
// reached.
Result<bool> checkReachedHome(const std::string& dir, bool underSudo) {
  auto reached = OpenReachedPath(dir, !underSudo);
  if (!reached) {
    // A planted link is given the same sentinel as a wrong owner, so callers need to test for one
    // refusal only.
    if (reached.error().Is(ErrPlantedByAnother)) {
      return Fail(notOwnedError(
          fmt::format("refusing to use home directory {}: {}", dir, reached.error().message())));
    }
    return std::unexpected(reached.error());
  }
  if (!*reached) return false;
  const int fd = **reached;
  struct stat st {};
  // The status is read from the descriptor, so the check covers what was actually reached and not
  // whatever the name leads to later. The result is kept in a variable because the descriptor must
  // be closed on success and refusal alike.
  Status refused = ::fstat(fd, &st) == 0 ? homeRefusal(dir, st, fd)
                                         : Fail(platform::SysError("stat", dir, errno));
  ::close(fd);
  if (!refused) return std::unexpected(refused.error());
  return true;
}

}  // namespace

Status EnsureHomeDir(const std::string& dir) {
  auto ids = SudoCallerIDs();
  // Only what is made here is handed to the caller: an existing home keeps
  // its owner and mode.
  auto exists = checkReachedHome(dir, ids.has_value());
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return Ok();
  VELMORA_TRY(pathutil::MakeDirs(dir, 0700, ids));
  // What the path leads to now is checked as any home, links put on its way
  // meanwhile included.
  exists = checkReachedHome(dir, ids.has_value());
  if (!exists) return std::unexpected(exists.error());
  return Ok();
}

Status CheckHomeDir(const std::string& dir) {
  auto exists = checkReachedHome(dir, SudoCallerIDs().has_value());
  if (!exists) return std::unexpected(exists.error());
  return Ok();
}

// Sources are tried in order, and only the first is used without adding ".velmora": with
// SUDO_USER=ann and a home of /home/ann, the result is /home/ann/.velmora.
Result<std::string> ResolveVelmoraHomeDir(const base::EnvLookup& lookupEnv) {
  std::string env = readVar(lookupEnv, "VELMORA_HOME_DIR");
  if (!env.empty()) return env;
  if (auto home = resolveSudoUserHome(lookupEnv)) return JoinPath(*home, ".velmora");
  auto own = platform::OwnHomeDir(lookupEnv);
  if (!own) return std::unexpected(own.error());
  return JoinPath(*own, ".velmora");
}

Result<InvokingUser> ResolveInvokingUser(const base::EnvLookup& lookupEnv) {
  std::string sudoUser = readVar(lookupEnv, "SUDO_USER");
  std::string sudoUID = readVar(lookupEnv, "SUDO_UID");
  std::string sudoGID = readVar(lookupEnv, "SUDO_GID");
  int64_t uid = 0;
  int64_t gid = 0;
  bool uidOK = atoiOK(sudoUID, uid);
  bool gidOK = atoiOK(sudoGID, gid);

  // Any one usable sudo variable selects this branch, but UnderSudo needs both IDs. With SUDO_USER
  // alone, UID and GID are 0 and UnderSudo is false, so those zeros mean unknown rather than root.
  if (!sudoUser.empty() || uidOK || gidOK) {
    InvokingUser u;
    u.Username = sudoUser;
    if (u.Username.empty() && !sudoUID.empty() && uidOK) {
      if (auto pw = platform::LookupUserByID(uid)) u.Username = pw->name;
    }
    u.UID = uidOK ? uid : 0;
    u.GID = gidOK ? gid : 0;
    u.UnderSudo = uidOK && gidOK;
    // When no home is found here, Home stays empty and the call still succeeds; without sudo
    // variables the same lack is an error.
    if (auto home = resolveSudoUserHome(lookupEnv)) {
      u.Home = *home;
    } else if (auto own = platform::OwnHomeDir(lookupEnv)) {
      u.Home = *own;
    }
    return u;
  }

  auto own = platform::OwnHomeDir(lookupEnv);
  if (!own) return std::unexpected(own.error());
  InvokingUser u;
  u.UID = platform::OwnUID();
  u.GID = platform::OwnGID();
  u.Home = *own;
  u.Username = readVar(lookupEnv, "USER");
  if (u.Username.empty()) {
    if (auto pw = platform::LookupUserByID(u.UID)) u.Username = pw->name;
  }
  u.UnderSudo = false;
  return u;
}

Status ChownToSudoUser(const std::string& path) {
  auto ids = sudoIDs();
  if (!ids) return std::unexpected(ids.error());
  if (!*ids) return Ok();
  return chownNoFollow(path, (*ids)->first, (*ids)->second);
}

Status ChownRecursiveToSudoUser(const std::string& root) {
  auto ids = sudoIDs();
  if (!ids) return std::unexpected(ids.error());
  if (!*ids) return Ok();
  return chownTree(root, (*ids)->first, (*ids)->second);
}

Result<bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail("path is a directory, not a file");
    return true;
  }
  // Only ENOENT means absent. The stat follows links, so a dangling link is absent too, while a
  // failure such as a denied search of a parent directory is an error.
  if (errno == ENOENT) return false;
  return WrapErr("failed to check file", platform::SysError("stat", path, errno));
}

Status FileIsReadable(const std::string& path) {
  auto exists = FileExists(path);
  if (!exists) return std::unexpected(exists.error());
  // A missing file gets its own message here instead of a failed open.
  if (!*exists) return Failf("file does not exist: {}", path);
  // Opened with the rights of the user the program acts for, without
  // waiting on a FIFO.
  int fd = OpenUserFile(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return WrapErr("file is not readable", platform::SysError("open", path, -fd));
  ::close(fd);
  return Ok();
}

// Releases the lock held so far before taking over the other one, and empties the source so that
// its destructor does not release the same descriptor. Without the self-check, assigning an object
// to itself would drop its lock.
LockRelease& LockRelease::operator=(LockRelease&& o) noexcept {
  if (this != &o) {
    (*this)();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void LockRelease::operator()() {
  if (fd_ < 0) return;
  platform::Unlock(fd_);
  ::close(fd_);
  // Marks the lock as released; a descriptor number can be reused after close, so a second release
  // must not touch it.
  fd_ = -1;
}

}  // namespace velmora::state
