#include "base/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/os_error.h"

namespace velmora::base {
namespace {

constexpr size_t kMinBlock = 512;
constexpr size_t kMaxBlock = 64 * 1024;

// Waits until fd polls ready for events or an interrupt is recorded: 0 when
// fd is ready (or has an error the transfer will report), EINTR for the
// interrupt, else the poll's own errno. When both are there, a read takes
// the interrupt and a write the room.
int waitOn(int fd, short events, bool interruptFirst) {
  for (;;) {
    const int wake = InterruptFd();
    struct pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    if (::poll(p, wake >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;  // the next poll sees the interrupt's descriptor
      return errno;
    }
    const bool interrupted = wake >= 0 && p[1].revents != 0;
    if (interrupted && (interruptFirst || p[0].revents == 0)) return EINTR;
    if (p[0].revents != 0) return 0;
  }
}

// Whether a transfer on fd may wait (a pipe, terminal, socket or other
// device) rather than always going through at once (a file on disk).
bool mayBlock(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode); }

}  // namespace

FdWriteBuf::FdWriteBuf(int fd) : fd_(fd) {
  struct stat st {};
  size_t block = BUFSIZ;
  if (::fstat(fd, &st) == 0) {
    mayBlock_ = mayBlock(st);
    socket_ = S_ISSOCK(st.st_mode);
    if (st.st_blksize > 0) block = static_cast<size_t>(st.st_blksize);
  }
  byLine_ = ::isatty(fd) == 1;
  size_ = std::clamp(block, kMinBlock, kMaxBlock);
  buf_.reset(new char[size_]);
  setp(buf_.get(), buf_.get() + size_);
}

bool FdWriteBuf::writeAll(const char* s, size_t n) {
  if (errno_ != 0) return false;
  bool pollFirst = false;
  while (n > 0) {
    ssize_t w = -1;
    int err = 0;
    bool written = false;
    if (!mayBlock_) {
      w = ::write(fd_, s, n);
      err = errno;
      written = true;
    } else if (!socket_ && !pollFirst && !Interrupted()) {
      // All of it in one write, which may wait for the reader: armed, so
      // that the first signal breaks it off wherever it lands.
      InterruptibleWrite armed(fd_);
      if (armed.Fd() >= 0 && !Interrupted()) {
        w = ::write(armed.Fd(), s, n);
        err = errno;
        written = true;
        // A write the interrupt broke off before it began found no room
        // taken; the next round writes what still has room.
        if (armed.Disarm() && w < 0 && err == EBADF) err = EINTR;
      }
    }
    if (!written) {
      // Once an interrupt is recorded (or where no write can be armed),
      // only as much as has room goes, so that nothing waits: what polls
      // writable takes a page at once, a socket what fits.
      if (int e = waitOn(fd_, POLLOUT, false); e != 0) {
        errno_ = e;
        return false;
      }
      pollFirst = false;
      w = socket_ ? ::send(fd_, s, n, MSG_DONTWAIT)
                  : ::write(fd_, s, std::min<size_t>(n, PIPE_BUF));
      err = errno;
    }
    if (w < 0) {
      // Output another process made non-blocking waits for room.
      if (err == EAGAIN) pollFirst = true;
      if (err == EINTR || err == EAGAIN) continue;
      errno_ = err;
      return false;
    }
    if (w == 0) {
      errno_ = EIO;
      return false;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool FdWriteBuf::flushBuffer() {
  const size_t n = static_cast<size_t>(pptr() - pbase());
  setp(buf_.get(), buf_.get() + size_);
  return n == 0 || writeAll(buf_.get(), n);
}

FdWriteBuf::int_type FdWriteBuf::overflow(int_type ch) {
  if (!flushBuffer()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  if (byLine_ && traits_type::to_char_type(ch) == '\n' && !flushBuffer()) return traits_type::eof();
  return ch;
}

bool FdWriteBuf::put(const char* s, size_t n) {
  if (n <= static_cast<size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), s, n);
    pbump(static_cast<int>(n));
    return true;
  }
  if (!flushBuffer()) return false;
  if (n >= size_) return writeAll(s, n);
  std::memcpy(pptr(), s, n);
  pbump(static_cast<int>(n));
  return true;
}

std::streamsize FdWriteBuf::xsputn(const char* s, std::streamsize n) {
  if (errno_ != 0 || n <= 0) return 0;
  auto len = static_cast<size_t>(n);
  if (byLine_) {
    // Up to the last line's end goes out now; the rest waits for its line.
    if (const void* nl = ::memrchr(s, '\n', len); nl != nullptr) {
      const size_t head = static_cast<size_t>(static_cast<const char*>(nl) - s) + 1;
      if (!put(s, head) || !flushBuffer()) return 0;
      s += head;
      len -= head;
    }
  }
  return put(s, len) ? n : 0;
}

int FdWriteBuf::sync() { return flushBuffer() ? 0 : -1; }

FdReadBuf::FdReadBuf(int fd) : fd_(fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    mayBlock_ = true;  // the read reports what is wrong with it
    return;
  }
  mayBlock_ = mayBlock(st);
  // Objects without a file type of their own: eventfd, epoll, timers, signals.
  noInput_ = (st.st_mode & S_IFMT) == 0;
}

FdReadBuf::int_type FdReadBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!buf_) buf_.reset(new char[kMaxBlock]);
  for (;;) {
    if (Interrupted()) {
      errno_ = EINTR;
      return traits_type::eof();
    }
    if (noInput_) return traits_type::eof();
    if (mayBlock_) {
      if (int err = waitOn(fd_, POLLIN, true); err != 0) {
        errno_ = err;
        return traits_type::eof();
      }
    }
    const ssize_t n = ::read(fd_, buf_.get(), kMaxBlock);
    if (n > 0) {
      setg(buf_.get(), buf_.get(), buf_.get() + n);
      return traits_type::to_int_type(*gptr());
    }
    if (n == 0) return traits_type::eof();
    if (errno == EINTR || errno == EAGAIN) continue;
    errno_ = errno;
    return traits_type::eof();
  }
}

int StreamErrno(const std::ios& stream) {
  std::streambuf* buf = stream.rdbuf();
  if (const auto* w = dynamic_cast<const FdWriteBuf*>(buf); w != nullptr) return w->Errno();
  if (const auto* r = dynamic_cast<const FdReadBuf*>(buf); r != nullptr) return r->Errno();
  return 0;
}

Result<std::string> ReadToEnd(std::istream& in, size_t max, std::string_view what) {
  std::string data;
  char buf[1 << 16];
  while (data.size() < max && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, max - data.size())));
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (Interrupted()) return std::unexpected(InterruptedError(what));
  if (const int err = StreamErrno(in); err != 0) {
    return WrapErr(std::string(what), Error(ErrnoText(err)));
  }
  if (in.bad()) return WrapErr(std::string(what), Error("read error"));
  return data;
}

void OccupyClosedStandardStreams() noexcept {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: fd itself, as every lower one is open.
    const int got = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

void WidenPipe(int fd, size_t bytes) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0 || static_cast<size_t>(now) >= bytes || bytes > static_cast<size_t>(INT_MAX)) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

Error WriteError(int err) {
  if (Interrupted() && (err == 0 || err == EINTR)) return InterruptedError("write error");
  return Error(fmt::format("write error: {}", err != 0 ? ErrnoText(err) : "output failed"));
}

}  // namespace velmora::base
