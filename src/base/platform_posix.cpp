// The POSIX side of base/platform.h: getrandom, isatty and termios.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/platform.h"

namespace velmora::base::platform {
namespace {

// The system's text for errno, in the lower case of error messages.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

Result<std::string> ReadRandom(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Failf("reading random bytes: {}", ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

namespace {

// The terminal settings a hidden read has changed, for the signal handlers
// that put them back before the process stops or ends.
struct HiddenRead {
  int fd = -1;
  termios saved{};
  termios quiet{};
  struct sigaction previous[NSIG] {};
};
HiddenRead* activeRead = nullptr;  // set only while a hidden read runs
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

void installRestoreHandlers(HiddenRead& r);

bool ignored(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN;
}

// Runs in signal context: only async-signal-safe calls.
void restoreOnSignal(int sig) {
  HiddenRead* r = activeRead;
  if (r == nullptr) return;
  // A signal the process ignores changes nothing: the input stays hidden.
  if (ignored(r->previous[sig])) return;
  const int saved_errno = errno;
  tcsetattr(r->fd, TCSANOW, &r->saved);
  if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
    // Stop with the terminal as the user had it; hide the input again when
    // the process is continued.
    base::RaiseWithDefaultAction(sig);  // stops here until continued
    installRestoreHandlers(*r);
    tcsetattr(r->fd, TCSANOW, &r->quiet);
    errno = saved_errno;
    return;
  }
  // The signal goes where it would have gone without us: it is delivered
  // again, with the earlier disposition, once this handler returns. That is
  // the process's interrupt handler, which records it (the read then ends),
  // or the default action, which ends the process.
  for (int s : kRestoreSignals) sigaction(s, &r->previous[s], nullptr);
  activeRead = nullptr;
  raise(sig);
  errno = saved_errno;
}

void installRestoreHandlers(HiddenRead& r) {
  struct sigaction sa {};
  sa.sa_handler = restoreOnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : kRestoreSignals) sigaction(s, &sa, nullptr);
  (void)r;
}

Error interruptedRead() { return Error(kInterruptedText, ErrorKind::kCanceled); }

}  // namespace

Result<std::string> ReadPasswordLine(int fd) {
  // An interrupt that came before the prompt ends it before the input is
  // hidden: nothing typed after it is taken.
  if (Interrupted()) return Fail(interruptedRead());
  HiddenRead r;
  r.fd = fd;
  if (tcgetattr(fd, &r.saved) != 0) return Fail(ErrnoText(errno));
  r.quiet = r.saved;
  r.quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  r.quiet.c_lflag |= ICANON | ISIG;
  r.quiet.c_iflag |= ICRNL;

  // Block the signals while the handlers and the settings change hands, so
  // none can arrive with the echo off and no handler to restore it.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : kRestoreSignals) sigaddset(&block, s);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (int s : kRestoreSignals) sigaction(s, nullptr, &r.previous[s]);
  activeRead = &r;
  installRestoreHandlers(r);
  const bool quiet_ok = tcsetattr(fd, TCSANOW, &r.quiet) == 0;
  const int quiet_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  std::string line;
  Result<std::string> result;
  if (!quiet_ok) {
    result = Fail(ErrnoText(quiet_errno));
  } else {
    while (true) {
      // A signal that cancels the command ends the prompt too, also one that
      // came as the echo went off: reading on would take what the user types
      // next with the echo back on. The wait wakes on the terminal and on
      // the interrupt record alike, so a signal between this check and the
      // wait is not lost either.
      if (Interrupted()) {
        result = Fail(interruptedRead());
        break;
      }
      struct pollfd p[2] = {{fd, POLLIN, 0}, {InterruptFd(), POLLIN, 0}};
      const int ready = poll(p, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        result = Fail(ErrnoText(errno));
        break;
      }
      if (p[0].revents == 0) continue;
      char c;
      const ssize_t n = read(fd, &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        if (c == '\b') {
          if (!line.empty()) line.pop_back();
        } else if (c != '\r') {
          line += c;
        }
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n == 0 && !line.empty()) break;
      result = Fail(n == 0 ? std::string("EOF") : ErrnoText(errno));
      break;
    }
  }

  pthread_sigmask(SIG_BLOCK, &block, &old);
  tcsetattr(fd, TCSANOW, &r.saved);
  activeRead = nullptr;
  for (int s : kRestoreSignals) sigaction(s, &r.previous[s], nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!result) return result;
  return line;
}

}  // namespace velmora::base::platform
