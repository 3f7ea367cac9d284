#include "state/staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "base/interrupt.h"

namespace velmora::state {
namespace {

constexpr size_t kSuffixLength = 10;
// The length of the names older releases made (mkstemp's six characters).
constexpr size_t kShortSuffixLength = 6;

std::string stagingPathIn(const std::string& dir, std::string_view name) {
  return (dir == "/" ? std::string() : dir) + "/" + std::string(name);
}

int flockRetryingEintr(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Removes the entry name of dfd when it is a stale staging file: a regular
// file of this user that can be locked at once, still the same file when it
// is unlinked. The lock is held across the unlink, so a process that has
// just made the file and waits for its lock sees it gone and makes another.
void removeIfStale(int dfd, const char* name) {
  struct stat st {};
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
      flockRetryingEintr(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat now {};
    if (::fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      (void)::unlinkat(dfd, name, 0);
    }
  }
  ::close(fd);
}

}  // namespace

std::string StagingSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kSuffixLength];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the random source: the clock and the process, made unlikely to
    // repeat; names are made exclusively anyway.
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) * 2654435761ull ^
                           static_cast<unsigned long long>(::getpid()) << 32;
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(v);
      v = v * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  std::string out;
  for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

int LockStagingFile(int fd) { return flockRetryingEintr(fd, LOCK_EX); }

int CreateStagingFile(const std::string& dir, std::string_view prefix, std::string& path,
                      int& slot) {
  slot = -1;
  for (int attempt = 0;; ++attempt) {
    std::string name = stagingPathIn(dir, std::string(prefix) + StagingSuffix());
    int reserved = -1, fd = -1, err = 0;
    {
      // The name is tracked before the file is made under it, so a second
      // signal never finds a file that exists but is not yet tracked. Only
      // the creation is held off the signals: the lock below may wait.
      base::InterruptHold hold;
      reserved = base::ReserveTempFile(name.c_str());
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      err = errno;
      if (fd < 0) {
        base::ReleaseTempFile(reserved);
      } else {
        base::ConfirmTempFile(reserved);
      }
    }
    if (fd < 0) {
      if (err == EEXIST && attempt < 100) continue;
      return -err;
    }
    if (int err = LockStagingFile(fd); err != 0) {
      ::close(fd);
      (void)::unlink(name.c_str());
      base::UntrackTempFile(reserved);
      return -err;
    }
    // A sweep that locked the file first has removed it: another name.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0 && attempt < 100) {
      ::close(fd);
      base::UntrackTempFile(reserved);
      continue;
    }
    path = std::move(name);
    slot = reserved;
    return fd;
  }
}

bool IsStagingName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.size() != kSuffixLength && rest.size() != kShortSuffixLength) return false;
  for (char c : rest) {
    const bool letterOrDigit =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return false;
  }
  return true;
}

void SweepStaleStagingFiles(const std::string& dir, std::string_view prefix) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  int listFd = ::dup(dfd);
  DIR* d = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (d == nullptr) {
    if (listFd >= 0) ::close(listFd);
    ::close(dfd);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (IsStagingName(e->d_name, prefix)) removeIfStale(dfd, e->d_name);
  }
  ::closedir(d);
  ::close(dfd);
}

}  // namespace velmora::state
