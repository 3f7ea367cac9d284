// The buffers under the standard streams pass every byte through in order,
// whatever the sizes of the pieces, flush a terminal's output by line, and
// keep the reason of a write or read that failed.
#include "base/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <istream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "support/run.h"

namespace velmora::base {
namespace {

std::string drain(int fd) {
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(StdStreams, WritesIntoAPipeArriveWholeAndInOrder) {
  // Pieces below, at and above a block, and single characters between them.
  const std::vector<size_t> sizes = {1, 4095, 4096, 4097, 3, 70000, 0, 512, 300000, 1};
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string want;
  std::string got;
  std::thread reader([&] { got = drain(p[0]); });
  {
    FdWriteBuf buf(p[1]);
    std::ostream out(&buf);
    char c = 'a';
    for (size_t n : sizes) {
      const std::string piece(n, c);
      out << piece;
      out.put('|');
      want += piece + "|";
      c = c == 'z' ? 'a' : static_cast<char>(c + 1);
    }
    out.flush();
    EXPECT_TRUE(out.good());
    EXPECT_EQ(buf.Errno(), 0);
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(StdStreams, ATerminalGetsEachLineAtOnce) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FdWriteBuf buf(slave);
  std::ostream out(&buf);
  out << "first line\nno end yet";
  char got[64] = {};
  struct pollfd ready {
    master, POLLIN, 0
  };
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  const ssize_t n = ::read(master, got, sizeof got);
  // Output processing turns the line feed into CR LF; the unfinished line
  // waits in the buffer.
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "first line\r\n");
  ::close(master);
  ::close(slave);
}

TEST(StdStreams, AFailedTransferKeepsItsReason) {
  struct sigaction old {
  }, ign{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Case {
    int fd;
    size_t size;  // within the buffer, or beyond it
    int err;
  };
  const Case cases[] = {
      {full, 10, ENOSPC}, {full, 200000, ENOSPC}, {p[1], 10, EPIPE}, {p[1], 200000, EPIPE}};
  for (const auto& c : cases) {
    FdWriteBuf buf(c.fd);
    std::ostream out(&buf);
    out << std::string(c.size, 'x') << std::flush;
    EXPECT_FALSE(out.good()) << c.fd << " " << c.size;
    EXPECT_EQ(buf.Errno(), c.err) << c.fd << " " << c.size;
    EXPECT_EQ(StreamErrno(out), c.err) << c.fd << " " << c.size;
    // What comes after fails too and keeps the first reason.
    out.clear();
    out << "more" << std::flush;
    EXPECT_FALSE(out.good());
    EXPECT_EQ(buf.Errno(), c.err);
  }
  sigaction(SIGPIPE, &old, nullptr);
  ::close(p[1]);
  ::close(full);

  // A read of a directory fails with its reason; the end of input is none.
  const int dir = ::open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  FdReadBuf bad(dir);
  std::istream in(&bad);
  std::string line;
  EXPECT_FALSE(std::getline(in, line));
  EXPECT_EQ(StreamErrno(in), EISDIR);
  ::close(dir);
  const int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  FdReadBuf none(empty);
  std::istream eof(&none);
  EXPECT_FALSE(std::getline(eof, line));
  EXPECT_EQ(StreamErrno(eof), 0);
  ::close(empty);
}

TEST(StdStreams, ReadsLinesAcrossReads) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    const std::string big(100000, 'b');
    (void)!::write(p[1], "yes\n", 4);
    for (size_t off = 0; off < big.size();) {
      const ssize_t w = ::write(p[1], big.data() + off, big.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    (void)!::write(p[1], "\nlast", 5);
    ::close(p[1]);
  });
  FdReadBuf buf(p[0]);
  std::istream in(&buf);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "yes");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.size(), 100000u);
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(std::getline(in, line));
  writer.join();
  ::close(p[0]);
}

// A descriptor that is no file, device, pipe or socket (a library's eventfd
// where standard input was) holds no input: it reads as the end, at once,
// where polling it would wait for ever.
TEST(StdStreams, AnEventfdReadsAsTheEndOfInput) {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdReadBuf buf(fd);
  std::istream in(&buf);
  auto read = std::async(std::launch::async, [&] {
    std::string line;
    return static_cast<bool>(std::getline(in, line));
  });
  const bool ended = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    // Lets the waiting read go, so that the test ends.
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  ASSERT_TRUE(ended) << "the read waited on the eventfd";
  EXPECT_FALSE(read.get());
  EXPECT_EQ(StreamErrno(in), 0);
  ::close(fd);
}

// Closed standard descriptors are taken by /dev/null for reading, so standard
// input reads as at its end, a write of an output fails with a reason, and the
// next descriptor opened gets a number above them. Open ones are left as they
// are.
TEST(StdStreams, ClosedStandardDescriptorsAreOccupied) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    const int keep = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    ::close(report[1]);
    ::close(0);
    ::close(2);  // 1 stays open
    OccupyClosedStandardStreams();
    char c;
    const bool in_ends = ::read(0, &c, 1) == 0;
    const bool err_fails = ::write(2, "x", 1) < 0 && errno == EBADF;
    const bool out_kept =
        ::fcntl(1, F_GETFL) != -1 && (::fcntl(1, F_GETFL) & O_ACCMODE) != O_RDONLY;
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char result[] = {in_ends ? 'y' : 'n', err_fails ? 'y' : 'n', out_kept ? 'y' : 'n',
                           next > 2 ? 'y' : 'n'};
    (void)!::write(keep, result, sizeof result);
    ::_exit(0);
  }
  ::close(report[1]);
  const std::string got = velmora::testing::DrainPipe(report[0], "the forked child's report");
  ::close(report[0]);
  EXPECT_EQ(velmora::testing::ReapChild(pid, "the forked child"), 0);
  EXPECT_EQ(got, "yyyy");
}

// The write calls the process has made so far (syscw of /proc/self/io).
long long writeCalls() {
  std::ifstream in("/proc/self/io");
  for (std::string key; in >> key;) {
    long long v = 0;
    in >> v;
    if (key == "syscw:") return v;
  }
  return -1;
}

// Large pieces go into a pipe in few writes (not a page per write), however
// fast the reader drains it.
TEST(StdStreams, APipeTakesLargePiecesInFewWrites) {
  constexpr size_t kPiece = 1 << 20, kPieces = 8;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  size_t got = 0;
  std::thread reader([&] { got = drain(p[0]).size(); });
  const long long before = writeCalls();
  ASSERT_GE(before, 0);
  {
    FdWriteBuf buf(p[1]);
    std::ostream out(&buf);
    const std::string piece(kPiece, 'x');
    for (size_t i = 0; i < kPieces; ++i) out << piece;
    out.flush();
    EXPECT_TRUE(out.good());
  }
  const long long writes = writeCalls() - before;
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, kPiece * kPieces);
  EXPECT_LE(writes, static_cast<long long>(kPiece * kPieces / 16384)) << writes;
}

// A pipe grows to hold a frame whole; one already larger, and what is not a
// pipe, are left as they are.
TEST(StdStreams, APipeIsWidenedToHoldAFrame) {
  constexpr int kFrame = 1 << 20;
  struct Case {
    int start;  // the pipe's size before, 0 for the system's default
    int want;
  };
  for (const Case c : {Case{0, kFrame}, Case{2 * kFrame, 2 * kFrame}}) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    if (c.start > 0 && ::fcntl(p[1], F_SETPIPE_SZ, c.start) < 0) {
      ::close(p[0]);
      ::close(p[1]);
      continue;  // this user may not grow a pipe that far
    }
    WidenPipe(p[1], kFrame);
    EXPECT_EQ(::fcntl(p[1], F_GETPIPE_SZ), c.want) << c.start;
    ::close(p[0]);
    ::close(p[1]);
  }
  char name[] = "/tmp/widen-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  WidenPipe(fd, kFrame);
  WidenPipe(-1, kFrame);
  EXPECT_EQ(::fcntl(fd, F_GETPIPE_SZ), -1);
  ::close(fd);
}

// An armed write ends at once on the interrupt wherever it lands: recorded
// after the arming but before the write begins (the write fails, though the
// pipe is full), or while the write waits on another thread. The interrupt
// is recorded in a child of its own; an alarm bounds it.
TEST(StdStreams, TheInterruptBreaksOffAnArmedWriteWhereverItLands) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::alarm(10);
    int full[2];
    if (::pipe2(full, O_CLOEXEC) != 0) ::_exit(2);
    const std::string big(1 << 20, 'x');
    // A writer on its own thread waits with most of a large write.
    ssize_t waited = 0;
    int waitedErr = 0;
    bool waitedBroken = false;
    std::thread writer([&] {
      InterruptibleWrite armed(full[1]);
      if (armed.Fd() < 0) ::_exit(3);
      waited = ::write(armed.Fd(), big.data(), big.size());
      waitedErr = errno;
      waitedBroken = armed.Disarm();
    });
    // Until the pipe is full, the writer has not begun to wait; once it is,
    // the writer is inside its write, the only one that fills it.
    for (int i = 0; i < 20000; ++i) {
      struct pollfd room {
        full[1], POLLOUT, 0
      };
      if (::poll(&room, 1, 0) == 0) break;
      ::usleep(500);
    }
    // As the handler of a signal that landed on this thread would.
    InterruptibleWrite late(full[1]);
    NoteInterrupt(SIGINT);
    const ssize_t w = ::write(late.Fd(), big.data(), big.size());
    const bool lateFails = w < 0 && errno == EBADF && late.Disarm();
    writer.join();
    const bool waitedEnds =
        waitedBroken && ((waited < 0 && waitedErr == EINTR) || (waited > 0 && waited < (1 << 20)));
    const char result[] = {lateFails ? 'y' : 'n', waitedEnds ? 'y' : 'n'};
    (void)!::write(report[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(report[1]);
  const std::string got = velmora::testing::DrainPipe(report[0], "the forked child's report");
  ::close(report[0]);
  EXPECT_EQ(velmora::testing::ReapChild(pid, "the forked child"), 0);
  EXPECT_EQ(got, "yy");
}
}  // namespace
}  // namespace velmora::base
