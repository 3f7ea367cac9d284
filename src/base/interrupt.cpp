#include "base/interrupt.h"

#include <signal.h>

#include <atomic>

#include <fmt/format.h>

namespace velmora::base {
namespace {
std::atomic<int> gSignal{0};
constexpr int kMaxChildGroups = 64;
std::atomic<int> gChildGroups[kMaxChildGroups];
}  // namespace

void TrackChildGroup(int pgid) noexcept {
  if (pgid <= 0) return;
  for (auto& slot : gChildGroups) {
    int empty = 0;
    if (slot.compare_exchange_strong(empty, pgid, std::memory_order_acq_rel)) return;
  }
}

void UntrackChildGroup(int pgid) noexcept {
  if (pgid <= 0) return;
  for (auto& slot : gChildGroups) {
    int held = pgid;
    if (slot.compare_exchange_strong(held, 0, std::memory_order_acq_rel)) return;
  }
}

void KillChildGroups() noexcept {
  for (auto& slot : gChildGroups) {
    int pgid = slot.load(std::memory_order_acquire);
    if (pgid > 0) ::kill(-pgid, SIGKILL);
  }
}

void RaiseWithDefaultAction(int sig) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  raise(sig);
}

void NoteInterrupt(int sig) noexcept {
  int none = 0;
  gSignal.compare_exchange_strong(none, sig > 0 ? sig : 2, std::memory_order_acq_rel);
}
bool Interrupted() noexcept { return gSignal.load(std::memory_order_acquire) != 0; }

Error InterruptedError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, kInterruptedText), ErrorKind::kCanceled);
}

}  // namespace velmora::base
