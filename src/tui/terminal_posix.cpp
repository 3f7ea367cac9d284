#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/os_error.h"
#include "tui/terminal.h"

namespace velmora::tui {
namespace {

// State the signal handlers read: plain statics, written before handlers are
// installed.
struct termios gSaved;
std::atomic<int> gRawFd{-1};
char gRestoreSeq[256];
std::atomic<int> gRestoreLen{0};
std::atomic<int> gRestoreFd{-1};
std::atomic<bool> gAtExit{false};

int gPipe[2] = {-1, -1};
std::atomic<int> gQuits{0};  // SIGQUITs caught while installed
// The interrupt, termination and hang-up signals stay with the process's one
// handler (base/interrupt.h); the screen hears of them through its record.
constexpr int kCaught[] = {SIGQUIT, SIGWINCH};
constexpr int kCrash[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gOldCaught[sizeof(kCaught) / sizeof(kCaught[0])];
struct sigaction gOldCrash[sizeof(kCrash) / sizeof(kCrash[0])];
bool gInstalled = false;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void OnCaught(int sig) {
  int saved = errno;
  // A second SIGQUIT, or one after an interrupt, ends the process as a
  // second interrupt does.
  if (sig == SIGQUIT && (gQuits.fetch_add(1) >= 1 || base::Interrupted())) base::EndBySignal(sig);
  unsigned char b = static_cast<unsigned char>(sig);
  if (gPipe[1] >= 0) (void)!::write(gPipe[1], &b, 1);
  errno = saved;
}

// A crash ends the process the one way a second signal does: the terminal
// put back, the temporary files removed, the child groups killed.
void OnCrash(int sig) { base::EndBySignal(sig); }

}  // namespace

std::optional<WindowSize> GetWindowSize(int fd) {
  struct winsize ws;
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return WindowSize{ws.ws_col, ws.ws_row};
}

Status EnterRawMode(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0)
    return Failf("cannot read terminal settings: {}", base::ErrnoText(errno));
  if (gRawFd.load() < 0) {
    gSaved = t;
    gRawFd.store(fd);
  }
  if (!gAtExit.exchange(true)) std::atexit(RestoreTerminal);
  base::AtSignalEnd(RestoreTerminal);
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // Output processing stays on, so "\n" still starts a new line.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    gRawFd.store(-1);
    return Failf("cannot set terminal to raw mode: {}", base::ErrnoText(errno));
  }
  return Ok();
}

void SetRestoreSequence(int fd, std::string_view bytes) {
  size_t n = std::min(bytes.size(), sizeof(gRestoreSeq) - 1);
  gRestoreLen.store(0);
  std::memcpy(gRestoreSeq, bytes.data(), n);
  gRestoreFd.store(fd);
  gRestoreLen.store(static_cast<int>(n));
  if (!gAtExit.exchange(true)) std::atexit(RestoreTerminal);
  base::AtSignalEnd(RestoreTerminal);
}

void RestoreTerminal() {
  int len = gRestoreLen.exchange(0);
  int outFd = gRestoreFd.load();
  if (len > 0 && outFd >= 0) WriteAll(outFd, gRestoreSeq, static_cast<size_t>(len));
  int fd = gRawFd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &gSaved);
}

Status SignalPipe::Start() {
  if (gInstalled) return Ok();
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Failf("cannot create signal pipe: {}", base::ErrnoText(errno));
  }
  gQuits.store(0);
  base::AtSignalEnd(RestoreTerminal);
  base::InstallInterruptHandlers();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnCaught;
  sa.sa_flags = SA_RESTART;
  // A quit signal the process inherited as ignored stays ignored, as the
  // interrupts do.
  for (size_t i = 0; i < std::size(kCaught); ++i) {
    sigaction(kCaught[i], nullptr, &gOldCaught[i]);
    if (gOldCaught[i].sa_handler != SIG_IGN) sigaction(kCaught[i], &sa, nullptr);
  }
  sa.sa_handler = OnCrash;
  sa.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < std::size(kCrash); ++i) sigaction(kCrash[i], &sa, &gOldCrash[i]);
  // The handlers must run even on a thread of ours that blocks them.
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCaught) sigaddset(&set, s);
  for (int s : base::kInterruptSignals) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  gInstalled = true;
  return Ok();
}

void SignalPipe::Stop() {
  if (!gInstalled) return;
  for (size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &gOldCaught[i], nullptr);
  for (size_t i = 0; i < std::size(kCrash); ++i) sigaction(kCrash[i], &gOldCrash[i], nullptr);
  int r = gPipe[0], w = gPipe[1];
  gPipe[1] = -1;
  gPipe[0] = -1;
  ::close(w);
  ::close(r);
  gInstalled = false;
}

int SignalPipe::fd() const { return gPipe[0]; }

int SignalPipe::ReadSignal() {
  if (gPipe[0] < 0) return 0;
  unsigned char b = 0;
  if (::read(gPipe[0], &b, 1) != 1) return 0;
  return b;
}

}  // namespace velmora::tui
