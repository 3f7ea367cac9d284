/*
 * Turns SIGINT and SIGTERM into a context cancellation through a pipe. The handler only writes a
 * byte, since little else may be called in a signal handler; a reader thread receives it and calls
 * cancel. The destructor restores the old handlers, then stops the thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "quickstart/signal_watch.h"

namespace velmora::quickstart {
namespace {

// The write end of the active watch's pipe (one watch at a time), read by
// the handler.
std::atomic<int> gWatchFd{-1};

extern "C" void onWatchedSignal(int) {
  const int saved = errno;
  int fd = gWatchFd.load();
  if (fd >= 0) {
    char c = 1;
    (void)!write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalWatch::Impl {
  int fds[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  bool installed = false;
  std::thread reader;
};

SignalWatch::SignalWatch(const net::Context& parent) : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
  // Without a pipe the context still works, but signals keep their earlier handling.
  if (pipe2(impl_->fds, O_CLOEXEC) != 0) return;
  // A full pipe must not block the handler; a dropped byte is harmless because unread ones already
  // wait.
  fcntl(impl_->fds[1], F_SETFL, O_NONBLOCK);
  const int readFd = impl_->fds[0];
  auto onSignal = cancel_;
  impl_->reader = std::thread([readFd, onSignal] {
    char c = 0;
    for (;;) {
      ssize_t n = read(readFd, &c, 1);
      if (n == 1) {
        onSignal();  // the first cancels; later ones change nothing
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // the watch ended
    }
  });
  gWatchFd.store(impl_->fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onWatchedSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, &impl_->oldInt);
  sigaction(SIGTERM, &sa, &impl_->oldTerm);
  impl_->installed = true;
}

SignalWatch::~SignalWatch() {
  if (impl_->installed) {
    sigaction(SIGINT, &impl_->oldInt, nullptr);
    sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  }
  gWatchFd.store(-1);
  // Closing the write end makes read return 0, which ends the reader; joining before this would
  // hang.
  if (impl_->fds[1] >= 0) close(impl_->fds[1]);
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->fds[0] >= 0) close(impl_->fds[0]);
  if (cancel_) cancel_();
}

}  // namespace velmora::quickstart
