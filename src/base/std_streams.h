// The buffers under the process's standard streams.
//
// A read of standard input that would block waits on its descriptor and on
// the interrupt record together (InterruptFd), and a write into a pipe or
// terminal goes out whole in one write that the interrupt breaks off
// (InterruptibleWrite), so the first signal ends either wherever it lands: a
// read that an interrupt comes before or during fails, and a write fails once
// the descriptor has no room and an interrupt is recorded (output that can
// still go out, such as the command's last message, still goes). Each buffer
// keeps the system's reason of the transfer that failed, so the error names
// it.
#pragma once

#include <cstddef>
#include <ios>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// Writes to fd, buffered as the C library buffers its standard streams: by
// line on a terminal, else in blocks of the descriptor's preferred size.
class FdWriteBuf : public std::streambuf {
 public:
  explicit FdWriteBuf(int fd);
  // Writes out what is still buffered.
  ~FdWriteBuf() override { sync(); }
  FdWriteBuf(const FdWriteBuf&) = delete;
  FdWriteBuf& operator=(const FdWriteBuf&) = delete;

  // errno of the first write that failed (EINTR for one the interrupt broke
  // off), or 0. Every later write fails too.
  int Errno() const { return errno_; }
  // The descriptor written to.
  int Fd() const { return fd_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool flushBuffer();
  bool put(const char* s, size_t n);
  bool writeAll(const char* s, size_t n);

  int fd_;
  int errno_ = 0;
  bool mayBlock_ = false;
  bool socket_ = false;
  bool byLine_ = false;
  size_t size_ = 0;
  std::unique_ptr<char[]> buf_;
};

// Reads from fd. A read fails once an interrupt is recorded, also when input
// is there: nothing typed after the signal is taken. A descriptor that is no
// file, device, pipe or socket (an eventfd or another object of the kernel's
// own that a library left there) reads as the end of input: polling it could
// wait for ever, and what it holds is no input.
class FdReadBuf : public std::streambuf {
 public:
  explicit FdReadBuf(int fd);
  FdReadBuf(const FdReadBuf&) = delete;
  FdReadBuf& operator=(const FdReadBuf&) = delete;

  // errno of the read that failed (EINTR for one the interrupt broke off),
  // or 0; the end of input is no failure.
  int Errno() const { return errno_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  int errno_ = 0;
  bool mayBlock_ = false;
  bool noInput_ = false;
  std::unique_ptr<char[]> buf_;  // made at the first read
};

// Opens each of the descriptors 0-2 that is closed on /dev/null read-only, so
// that no descriptor opened later (a file, a library's eventfd) takes their
// number: a read of a closed standard input ends as at the end of input, as
// from /dev/null, and a write of a closed output fails with its reason rather
// than vanish. Called first thing in the process, before any static
// initialiser; async-signal-safe.
void OccupyClosedStandardStreams() noexcept;

// When fd is a pipe that holds less than bytes, asks the system to let it
// hold that much, so that a writer of pieces that size hands each over in one
// step instead of one pipe-full per turn of its reader. A pipe that may not
// grow (a user's pipe buffers are limited) stays as it is; nothing else is
// touched.
void WidenPipe(int fd, size_t bytes) noexcept;

// The errno a stream's buffer kept of its failed transfer: 0 when it kept
// none or is not one of the above.
int StreamErrno(const std::ios& stream);

// in read to its end, but no more than max bytes (the rest stays unread).
// A read that an interrupt broke off or came before fails as "<what>:
// interrupted", never as input that ended early; a failed read as "<what>:
// <the system's reason>".
Result<std::string> ReadToEnd(std::istream& in, size_t max, std::string_view what);

// The error of output that failed with err (0 when the reason is not
// known): "write error: interrupted" when an interrupt broke it off, else
// "write error: <the system's reason>".
Error WriteError(int err);

}  // namespace velmora::base
