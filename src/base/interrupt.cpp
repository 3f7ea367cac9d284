#include "base/interrupt.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <fmt/format.h>

namespace velmora::base {
namespace {
std::atomic<int> gSignal{0};
constexpr int kMaxChildGroups = 64;
std::atomic<int> gChildGroups[kMaxChildGroups];

// A tracked temporary file: free, being filled in, tracked, or claimed by
// RemoveTempFiles (which the dying process never gives back).
enum TempSlotState : int { kTempFree, kTempFilling, kTempTracked, kTempRemoving };
struct TempSlot {
  std::atomic<int> state{kTempFree};
  char path[PATH_MAX];
};
constexpr int kMaxTempFiles = 32;
TempSlot gTempFiles[kMaxTempFiles];
}  // namespace

int TrackTempFile(const char* path) noexcept {
  const size_t len = std::strlen(path);
  if (len == 0 || len >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxTempFiles; ++i) {
    int empty = kTempFree;
    if (!gTempFiles[i].state.compare_exchange_strong(empty, kTempFilling,
                                                     std::memory_order_acq_rel)) {
      continue;
    }
    std::memcpy(gTempFiles[i].path, path, len + 1);
    gTempFiles[i].state.store(kTempTracked, std::memory_order_release);
    return i;
  }
  return -1;
}

void UntrackTempFile(int slot) noexcept {
  if (slot < 0 || slot >= kMaxTempFiles) return;
  int tracked = kTempTracked;
  gTempFiles[slot].state.compare_exchange_strong(tracked, kTempFree, std::memory_order_acq_rel);
}

void RemoveTempFiles() noexcept {
  for (auto& slot : gTempFiles) {
    int tracked = kTempTracked;
    if (slot.state.compare_exchange_strong(tracked, kTempRemoving, std::memory_order_acq_rel)) {
      ::unlink(slot.path);
    }
  }
}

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
