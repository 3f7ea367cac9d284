#include "state/user_file.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/os_error.h"
#include "state/files.h"
#include "state/platform.h"

namespace velmora::state {

namespace {

// The longest a wait goes without looking at its cancellation.
constexpr int kWaitSliceMs = 100;

bool waitEnded(const WaitCancelled& cancelled) {
  return base::Interrupted() || (cancelled && cancelled());
}

// Waits until a read of fd would not block; false when the wait was broken
// off. An error of poll itself is left to the read to report.
bool waitReadable(int fd, const WaitCancelled& cancelled) {
  for (;;) {
    if (waitEnded(cancelled)) return false;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int ready = ::poll(&p, 1, kWaitSliceMs);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

// Opened in this process. A read-only open does not wait for a FIFO's writer
// (a reader's open of a FIFO blocks until one comes, and no signal would end
// it when the signal goes to another thread): ReadUserFD waits for the data.
int plainOpen(const std::string& path, int flags, const WaitCancelled& cancelled) {
  const bool waitless =
      (flags & O_PATH) == 0 && (flags & O_ACCMODE) == O_RDONLY && (flags & O_NONBLOCK) == 0;
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | (waitless ? O_NONBLOCK : 0));
    if (fd >= 0) {
      if (waitless) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != EINTR) return -errno;
    if (waitEnded(cancelled)) return -EINTR;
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

struct Caller {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

std::optional<Caller> sudoCaller() {
  auto ids = SudoCallerIDs();
  if (!ids) return std::nullopt;
  const auto uid = static_cast<uid_t>(ids->first);
  const auto gid = static_cast<gid_t>(ids->second);
  return Caller{uid, gid, callerGroups(uid, gid)};
}

// Writes all of data to a stream socket; false when the other end is gone.
bool sendAll(int sock, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(sock, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A child process that has become the caller and answers over a socket.
class CallerChild {
 public:
  CallerChild() = default;
  CallerChild(const CallerChild&) = delete;
  CallerChild& operator=(const CallerChild&) = delete;
  // Reaps the child; one still running (its answer was not waited for to the
  // end) is killed first.
  ~CallerChild() {
    if (sock_ >= 0) ::close(sock_);
    if (pid_ <= 0) return;
    if (!done_) ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Forks the child, which becomes the caller and runs op(socket) there.
  // Only system calls may run in op: the child of a threaded process has
  // one thread, and locks others held stay held. 0, or errno when the child
  // cannot be started.
  template <class Op>
  int Start(const Caller& caller, Op&& op) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    const pid_t parent = ::getpid();
    // No signal reaches the child before its handlers are the default ones:
    // the program's handlers would only mark an interrupt in a copy of it.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(sv[0]);
      becomeCaller(caller, parent);
      op(sv[1]);
      ::_exit(0);
    }
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(sv[1]);
    if (pid < 0) {
      ::close(sv[0]);
      return err;
    }
    pid_ = pid;
    sock_ = sv[0];
    return 0;
  }

  int Socket() const { return sock_; }
  // The answer is complete: the child ends on its own.
  void Done() { done_ = true; }

  // Reads exactly n bytes of the answer: 0, EINTR when the wait was broken
  // off, EIO when the child ended before it answered, or errno.
  int ReadFull(void* data, size_t n, const WaitCancelled& cancelled) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
      if (!waitReadable(sock_, cancelled)) return EINTR;
      ssize_t got = ::read(sock_, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return waitEnded(cancelled) ? EINTR : EIO;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return 0;
  }

 private:
  // In the child: the default action for every signal, none blocked, the
  // caller's groups and user, and death with the thread that forked it.
  // Any failure ends the child, which the parent sees as no answer.
  static void becomeCaller(const Caller& caller, pid_t parent) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The raw calls change the one thread the child has.
    if (::syscall(SYS_setgroups, caller.groups.size(), caller.groups.data()) != 0 ||
        ::syscall(SYS_setgid, caller.gid) != 0 || ::syscall(SYS_setuid, caller.uid) != 0) {
      ::_exit(1);
    }
    // After the change of user, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  }

  pid_t pid_ = -1;
  int sock_ = -1;
  bool done_ = false;
};

// One message of the descriptor passing: an errno value as its data, and
// room for one descriptor beside it. Built with system calls only (the
// sending side runs in the caller's child).
struct fdMessage {
  int err;
  struct iovec iov {
    &err, sizeof err
  };
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};

  // with_room: the control space attached (a send with a descriptor, every
  // receive).
  fdMessage(int e, bool with_room) : err(e) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (with_room) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
    }
  }
  fdMessage(const fdMessage&) = delete;
  fdMessage& operator=(const fdMessage&) = delete;
};

// Sends err, and fd beside it when there is one, on sock.
void sendDescriptor(int sock, int err, int fd) {
  fdMessage m(err, fd >= 0);
  if (fd >= 0) {
    struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(sock, &m.msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Receives what sendDescriptor sent on sock: the length received (or -1 and
// errno), the errno value sent in err and the descriptor in fd (-1 for
// none).
ssize_t receiveDescriptor(int sock, int& err, int& fd) {
  fdMessage m(err, true);
  ssize_t n;
  do n = ::recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    err = m.err;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c != nullptr; c = CMSG_NXTHDR(&m.msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
  }
  return n;
}

// Opens path in a child that has become the caller; the descriptor comes
// back over the socket.
int openAsCaller(const std::string& path, int flags, const Caller& caller,
                 const WaitCancelled& cancelled) {
  const char* cpath = path.c_str();
  CallerChild child;
  int started = child.Start(caller, [cpath, flags](int sock) {
    int err = 0, fd = -1;
    do fd = ::open(cpath, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) err = errno;
    sendDescriptor(sock, err, fd);
  });
  if (started != 0) return -started;
  if (!waitReadable(child.Socket(), cancelled)) return -EINTR;
  int err = EIO, fd = -1;
  const ssize_t n = receiveDescriptor(child.Socket(), err, fd);
  if (n == static_cast<ssize_t>(sizeof err)) {
    child.Done();
  } else {
    // A child that ended without an answer died of the signal that ends the
    // wait too (a Ctrl-C reaches the whole process group).
    err = n < 0 ? errno : waitEnded(cancelled) ? EINTR : EIO;
  }
  if (fd >= 0) return fd;
  return -(err != 0 ? err : EIO);
}

// What the listing sends per entry, the name following; kind tells an entry
// from the end of the listing.
enum : int32_t { kEntry = 0, kListed = 1, kOpenFailed = 2, kReadFailed = 3 };
struct WireEntry {
  int32_t kind;
  int32_t err;
  uint32_t name_len;
  uint32_t mode;
  int64_t size;
  int64_t mtime_sec;
  int64_t mtime_nsec;
};

WireEntry wireOf(int err, const struct stat& st) {
  WireEntry w{};
  w.kind = kEntry;
  w.err = err;
  if (err == 0) {
    w.mode = st.st_mode;
    w.size = st.st_size;
    w.mtime_sec = st.st_mtim.tv_sec;
    w.mtime_nsec = st.st_mtim.tv_nsec;
  }
  return w;
}

UserPathInfo infoOf(const WireEntry& w) {
  UserPathInfo info;
  info.mode = static_cast<mode_t>(w.mode);
  info.size = static_cast<off_t>(w.size);
  info.mtime.tv_sec = static_cast<time_t>(w.mtime_sec);
  info.mtime.tv_nsec = static_cast<long>(w.mtime_nsec);
  return info;
}

// Lists the directory path into sink, with system calls only (it runs in
// the caller's child too): sink.Entry(wire, name) per entry, returning false
// to stop; sink.End(kind, err) once at the end unless stopped.
template <class Sink>
void listDirectory(const char* path, Sink& sink) {
  struct Dir {
    int fd;
    ~Dir() {
      if (fd >= 0) ::close(fd);
    }
  } dir{-1};
  do dir.fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (dir.fd < 0 && errno == EINTR);
  if (dir.fd < 0) {
    sink.End(kOpenFailed, errno);
    return;
  }
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(dir.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      sink.End(kReadFailed, errno);
      return;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      struct stat st {};
      int err = ::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
      WireEntry w = wireOf(err, st);
      w.name_len = static_cast<uint32_t>(std::strlen(name));
      if (!sink.Entry(w, name)) return;
    }
  }
  sink.End(kListed, 0);
}

// The child's sink: entries gathered in a buffer and sent in large writes.
class SocketSink {
 public:
  explicit SocketSink(int sock) : sock_(sock) {}
  bool Entry(const WireEntry& w, const char* name) {
    if (!put(&w, sizeof w)) return false;
    return put(name, w.name_len);
  }
  void End(int32_t kind, int err) {
    WireEntry w{};
    w.kind = kind;
    w.err = err;
    if (put(&w, sizeof w)) flush();
  }

 private:
  bool put(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      if (used_ == sizeof buf_ && !flush()) return false;
      size_t take = std::min(n, sizeof buf_ - used_);
      std::memcpy(buf_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
    }
    return true;
  }
  bool flush() {
    bool ok = sendAll(sock_, buf_, used_);
    used_ = 0;
    return ok;
  }

  int sock_;
  char buf_[65536];
  size_t used_ = 0;
};

// The in-process sink.
struct VectorSink {
  std::vector<UserDirEntry>& out;
  int32_t kind = kListed;
  int err = 0;
  bool Entry(const WireEntry& w, const char* name) {
    out.push_back({std::string(name, w.name_len), w.err, infoOf(w)});
    return true;
  }
  void End(int32_t k, int e) {
    kind = k;
    err = e;
  }
};

Error listingError(const std::string& path, int32_t kind, int err) {
  return Error(UserFileErrorText(kind == kReadFailed ? "readdirent" : "open", path, err));
}

}  // namespace

int OpenUserFile(const std::string& path, int flags, const WaitCancelled& cancelled) {
  auto caller = sudoCaller();
  int fd =
      caller ? openAsCaller(path, flags, *caller, cancelled) : plainOpen(path, flags, cancelled);
  if (fd < 0) errno = -fd;
  return fd;
}

ssize_t ReadUserFD(int fd, void* buf, size_t n, const WaitCancelled& cancelled) {
  for (;;) {
    if (!waitReadable(fd, cancelled)) {
      errno = EINTR;
      return -1;
    }
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return got;
    if (errno != EINTR && errno != EAGAIN) return -1;
  }
}

std::string UserFileErrorText(std::string_view op, const std::string& path, int err) {
  if (err == EINTR) return base::InterruptedError(std::string(op) + " " + path).message();
  return base::OsErrorText(op, path, err);
}

Result<std::string> ReadUserFile(const std::string& path, const WaitCancelled& cancelled,
                                 size_t maxBytes) {
  int fd = OpenUserFile(path, O_RDONLY, cancelled);
  if (fd < 0) return Fail(UserFileErrorText("open", path, -fd));
  auto tooLarge = [&] {
    ::close(fd);
    return Fail(Error::WithCause(
        fmt::format("refusing to read {}: it is larger than {} bytes", path, maxBytes),
        Error::From(ErrUserFileTooLarge)));
  };
  if (struct stat st{};
      ::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uintmax_t>(st.st_size) > maxBytes) {
    return tooLarge();
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ReadUserFD(fd, buf, sizeof buf, cancelled);
    if (n > 0) {
      if (static_cast<size_t>(n) > maxBytes - data.size()) return tooLarge();
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else {
      int err = errno;
      ::close(fd);
      return Fail(UserFileErrorText("read", path, err));
    }
  }
  ::close(fd);
  return data;
}

int LstatUserPath(const std::string& path, UserPathInfo& info, const WaitCancelled& cancelled) {
  auto caller = sudoCaller();
  if (!caller) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -errno;
    info = infoOf(wireOf(0, st));
    return 0;
  }
  const char* cpath = path.c_str();
  CallerChild child;
  int started = child.Start(*caller, [cpath](int sock) {
    struct stat st {};
    WireEntry w = wireOf(::lstat(cpath, &st) == 0 ? 0 : errno, st);
    sendAll(sock, &w, sizeof w);
  });
  if (started != 0) return -started;
  WireEntry w{};
  if (int err = child.ReadFull(&w, sizeof w, cancelled); err != 0) return -err;
  child.Done();
  if (w.err != 0) return -w.err;
  info = infoOf(w);
  return 0;
}

Result<std::vector<UserDirEntry>> ListUserDir(const std::string& path,
                                              const WaitCancelled& cancelled) {
  std::vector<UserDirEntry> entries;
  auto caller = sudoCaller();
  if (!caller) {
    VectorSink sink{entries};
    listDirectory(path.c_str(), sink);
    if (sink.kind != kListed) return Fail(listingError(path, sink.kind, sink.err));
    return entries;
  }
  const char* cpath = path.c_str();
  CallerChild child;
  int started = child.Start(*caller, [cpath](int sock) {
    SocketSink sink(sock);
    listDirectory(cpath, sink);
  });
  if (started != 0) return Fail(listingError(path, kOpenFailed, started));
  for (;;) {
    WireEntry w{};
    if (int err = child.ReadFull(&w, sizeof w, cancelled); err != 0) {
      return Fail(listingError(path, kReadFailed, err));
    }
    if (w.kind != kEntry) {
      child.Done();
      if (w.kind != kListed) return Fail(listingError(path, w.kind, w.err));
      return entries;
    }
    std::string name(w.name_len, '\0');
    if (int err = child.ReadFull(name.data(), name.size(), cancelled); err != 0) {
      return Fail(listingError(path, kReadFailed, err));
    }
    entries.push_back({std::move(name), w.err, infoOf(w)});
  }
}

// The stream's buffer: reads through ReadUserFD; a failed read marks the
// stream bad and throws, as a file buffer of the standard library does.
class UserFileStream::Buf : public std::streambuf {
 public:
  Buf(int fd, std::istream& owner, WaitCancelled cancelled)
      : fd_(fd), owner_(owner), cancelled_(std::move(cancelled)) {}
  ~Buf() override { ::close(fd_); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t n = ReadUserFD(fd_, data_, sizeof data_, cancelled_);
    if (n > 0) {
      setg(data_, data_, data_ + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n == 0) return traits_type::eof();
    const int err = errno;
    try {
      owner_.setstate(std::ios::badbit);
    } catch (const std::ios_base::failure&) {
      // Thrown below with the reason.
    }
    errno = err;
    throw std::ios_base::failure("read error", std::error_code(err, std::generic_category()));
  }

 private:
  int fd_;
  std::istream& owner_;
  WaitCancelled cancelled_;
  char data_[65536];
};

UserFileStream::UserFileStream(const std::string& path, int flags, const WaitCancelled& cancelled)
    : std::istream(nullptr) {
  int fd = OpenUserFile(path, flags, cancelled);
  if (fd < 0) {
    err_ = -fd;
    setstate(std::ios::failbit);
    errno = err_;
    return;
  }
  buf_ = std::make_unique<Buf>(fd, *this, cancelled);
  rdbuf(buf_.get());
}

UserFileStream::~UserFileStream() { rdbuf(nullptr); }

}  // namespace velmora::state
