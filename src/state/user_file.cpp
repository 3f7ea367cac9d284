#include "state/user_file.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/os_error.h"
#include "state/files.h"
#include "state/platform.h"

namespace velmora::state {

namespace {

int plainOpen(const std::string& path, int flags) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// The caller's supplementary groups, as a login would give them; the
// primary group alone when the user database does not know the caller.
std::vector<gid_t> callerGroups(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups{gid};
  auto pw = platform::LookupUserByID(uid);
  if (!pw || pw->name.empty()) return groups;
  int n = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    groups.assign(static_cast<size_t>(n), 0);
    int got = n;
    if (::getgrouplist(pw->name.c_str(), gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<size_t>(got));
      return groups;
    }
    n = got > n ? got : n * 4;
  }
  return {gid};
}

// Opens path in a child that has become the caller; the descriptor comes
// back over a socket pair.
int openAsCaller(const std::string& path, int flags, uid_t uid, gid_t gid) {
  const std::vector<gid_t> groups = callerGroups(uid, gid);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
  const char* cpath = path.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return -err;
  }
  if (pid == 0) {
    // Only system calls from here: the child of a threaded process. The raw
    // calls change the one thread the child has.
    int err = 0, fd = -1;
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        ::syscall(SYS_setgid, gid) != 0 || ::syscall(SYS_setuid, uid) != 0) {
      err = errno;
    } else {
      do fd = ::open(cpath, flags | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
      if (fd < 0) err = errno;
    }
    struct msghdr msg {};
    struct iovec iov {
      &err, sizeof err
    };
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (::sendmsg(sv[1], &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(sv[1]);
  int err = EIO, fd = -1;
  struct msghdr msg {};
  struct iovec iov {
    &err, sizeof err
  };
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
  } else {
    err = n < 0 ? errno : EIO;
  }
  ::close(sv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (fd >= 0) return fd;
  return -(err != 0 ? err : EIO);
}

}  // namespace

int OpenUserFile(const std::string& path, int flags) {
  auto ids = SudoCallerIDs();
  int fd = ids ? openAsCaller(path, flags, static_cast<uid_t>(ids->first),
                              static_cast<gid_t>(ids->second))
               : plainOpen(path, flags);
  if (fd < 0) errno = -fd;
  return fd;
}

Result<std::string> ReadUserFile(const std::string& path) {
  int fd = OpenUserFile(path, O_RDONLY);
  if (fd < 0) return Fail(base::OsError("open", path, -fd));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Fail(base::OsError("read", path, err));
    }
  }
  ::close(fd);
  return data;
}

UserFileStream::UserFileStream(const std::string& path, int flags) : std::istream(nullptr) {
  int fd = OpenUserFile(path, flags);
  if (fd < 0) {
    err_ = -fd;
    setstate(std::ios::failbit);
    errno = err_;
    return;
  }
  buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
  rdbuf(buf_.get());
}

UserFileStream::~UserFileStream() { rdbuf(nullptr); }

}  // namespace velmora::state
