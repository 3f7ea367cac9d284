#include "base/interrupt.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <istream>
#include <mutex>

#include <fmt/format.h>

namespace velmora::base {
namespace {

std::atomic<int> gSignal{0};
std::atomic<int> gRecorded{0};
std::atomic<int> gWakeFd{-1};
// The signal of the note that made the count two: the one the process ends by.
std::atomic<int> gEndSignal{0};

// A child group slot: free (0), reserved for a child being started, or the
// group's id.
constexpr int kMaxChildGroups = 64;
constexpr int kGroupReserved = -1;
std::atomic<int> gChildGroups[kMaxChildGroups];

// A tracked temporary file: free, being filled in, tracked, or claimed by
// RemoveTempFiles (which the dying process never gives back).
enum TempSlotState : int { kTempFree, kTempFilling, kTempTracked, kTempRemoving };
struct TempSlot {
  std::atomic<int> state{kTempFree};
  char path[PATH_MAX] = {};
};
constexpr int kMaxTempFiles = 32;

long msSince(const timespec& start) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Waits a moment for a reserved slot on the second signal's road: false once
// the bound since start has passed. The thread that reserved it holds the
// signals off (InterruptHold), so it is another thread, and its outcome
// usually comes within microseconds; one that does not (a start held up,
// a thread stopped in a debugger) is not waited for past the bound.
bool waitForReserved(const timespec& start) noexcept {
  if (msSince(start) >= kReservedSlotWaitMs) return false;
  const timespec tick{0, 200 * 1000};
  nanosleep(&tick, nullptr);
  return true;
}
// Constant-initialised (all zero), so that no start-up code touches its pages.
constinit TempSlot gTempFiles[kMaxTempFiles];

using EndFn = void (*)();
constexpr int kMaxEndFns = 8;
std::atomic<EndFn> gEndFns[kMaxEndFns];

extern "C" void interruptHandler(int sig) { OnInterruptSignal(sig); }

}  // namespace

int ReserveTempFile(const char* path) noexcept {
  const size_t len = std::strlen(path);
  if (len == 0 || len >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxTempFiles; ++i) {
    int empty = kTempFree;
    if (!gTempFiles[i].state.compare_exchange_strong(empty, kTempFilling,
                                                     std::memory_order_acq_rel)) {
      continue;
    }
    std::memcpy(gTempFiles[i].path, path, len + 1);
    return i;
  }
  return -1;
}

void ConfirmTempFile(int slot) noexcept {
  if (slot < 0 || slot >= kMaxTempFiles) return;
  int filling = kTempFilling;
  gTempFiles[slot].state.compare_exchange_strong(filling, kTempTracked, std::memory_order_acq_rel);
}

void ReleaseTempFile(int slot) noexcept {
  if (slot < 0 || slot >= kMaxTempFiles) return;
  int filling = kTempFilling;
  gTempFiles[slot].state.compare_exchange_strong(filling, kTempFree, std::memory_order_acq_rel);
}

void UntrackTempFile(int slot) noexcept {
  if (slot < 0 || slot >= kMaxTempFiles) return;
  int tracked = kTempTracked;
  gTempFiles[slot].state.compare_exchange_strong(tracked, kTempFree, std::memory_order_acq_rel);
}

namespace {

// RemoveTempFiles and KillChildGroups with their wait counted from start.
void removeTempFilesFrom(const timespec& start) noexcept {
  for (auto& slot : gTempFiles) {
    for (;;) {
      int tracked = kTempTracked;
      if (slot.state.compare_exchange_strong(tracked, kTempRemoving, std::memory_order_acq_rel)) {
        ::unlink(slot.path);
        break;
      }
      if (tracked != kTempFilling || !waitForReserved(start)) break;
    }
  }
}

void killChildGroupsFrom(const timespec& start) noexcept {
  for (auto& slot : gChildGroups) {
    for (;;) {
      const int pgid = slot.load(std::memory_order_acquire);
      if (pgid > 0) ::kill(-pgid, SIGKILL);
      if (pgid != kGroupReserved || !waitForReserved(start)) break;
    }
  }
}

}  // namespace

void RemoveTempFiles() noexcept {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  removeTempFilesFrom(start);
}

InterruptHold::InterruptHold() noexcept {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  for (int sig : kInterruptSignals) sigaddset(&interrupts, sig);
  sigaddset(&interrupts, SIGQUIT);
  held_ = pthread_sigmask(SIG_BLOCK, &interrupts, &old_) == 0;
}

InterruptHold::~InterruptHold() {
  if (held_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int ReserveChildGroup() noexcept {
  for (int i = 0; i < kMaxChildGroups; ++i) {
    int empty = 0;
    if (gChildGroups[i].compare_exchange_strong(empty, kGroupReserved, std::memory_order_acq_rel)) {
      return i;
    }
  }
  return -1;
}

void ConfirmChildGroup(int slot, int pgid) noexcept {
  if (slot < 0 || slot >= kMaxChildGroups) return;
  int reserved = kGroupReserved;
  gChildGroups[slot].compare_exchange_strong(reserved, pgid > 0 ? pgid : 0,
                                             std::memory_order_acq_rel);
}

void ReleaseChildGroup(int slot) noexcept {
  if (slot < 0 || slot >= kMaxChildGroups) return;
  int reserved = kGroupReserved;
  gChildGroups[slot].compare_exchange_strong(reserved, 0, std::memory_order_acq_rel);
}

void UntrackChildGroup(int pgid) noexcept {
  if (pgid <= 0) return;
  for (auto& slot : gChildGroups) {
    int held = pgid;
    if (slot.compare_exchange_strong(held, 0, std::memory_order_acq_rel)) return;
  }
}

void KillChildGroups() noexcept {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  killChildGroupsFrom(start);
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
  const int saved = errno;
  if (sig <= 0) sig = SIGINT;
  int none = 0;
  gSignal.compare_exchange_strong(none, sig, std::memory_order_acq_rel);
  const int before = gRecorded.fetch_add(1, std::memory_order_acq_rel);
  // A second interrupt ends the process here, whoever noted it: a caller
  // that checked for the first one before a handler recorded it would
  // otherwise leave the count at two with nobody ending the process.
  if (before > 0) {
    int unset = 0;
    gEndSignal.compare_exchange_strong(unset, sig, std::memory_order_acq_rel);
    EndBySignal(sig);
  }
  // The mark is set before the wake-up, so a wait that checked the mark
  // before it polled cannot miss the signal.
  if (int fd = gWakeFd.load(std::memory_order_acquire); fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  BreakOffInterruptibleWrites();
  errno = saved;
}

bool Interrupted() noexcept { return gSignal.load(std::memory_order_acquire) != 0; }

int InterruptSignal() noexcept { return gSignal.load(std::memory_order_acquire); }

int InterruptFd() noexcept { return gWakeFd.load(std::memory_order_acquire); }

void OnInterruptSignal(int sig) noexcept { NoteInterrupt(sig); }

void InstallInterruptHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The wake-up exists before the first signal can be recorded.
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
      gWakeFd.store(fd, std::memory_order_release);
      // An interrupt recorded before (a child ended by Ctrl-C) wakes too.
      if (Interrupted()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      }
    }
    struct sigaction sa {};
    sa.sa_handler = interruptHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no automatic restart
    for (int sig : kInterruptSignals) {
      // A signal the program was started with ignored (nohup, a job in the
      // background of a script) stays ignored, for its children too.
      struct sigaction inherited {};
      if (sigaction(sig, nullptr, &inherited) == 0 && (inherited.sa_flags & SA_SIGINFO) == 0 &&
          inherited.sa_handler == SIG_IGN) {
        continue;
      }
      sigaction(sig, &sa, nullptr);
    }
  });
}

void EndBySignal(int sig) noexcept {
  // Each function is taken before it runs, so a second thread that ends the
  // process meanwhile (two signals at once, a yield whose wait ran out)
  // neither runs it again nor waits behind one that blocks.
  for (int i = kMaxEndFns - 1; i >= 0; --i) {
    if (EndFn fn = gEndFns[i].exchange(nullptr, std::memory_order_acq_rel); fn != nullptr) fn();
  }
  // The temporary files being written go with the process, and its children,
  // the slots still reserved waited for within one bound.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  removeTempFilesFrom(start);
  killChildGroupsFrom(start);
  RaiseWithDefaultAction(sig);
  _exit(128 + sig);
}

void YieldToASecondSignal() noexcept {
  if (gRecorded.load(std::memory_order_acquire) < 2) return;
  // The end waits for reserved slots within its bound; past a second more,
  // its thread is not coming back (stopped), and the end is made here.
  constexpr long kEndWaitMs = kReservedSlotWaitMs + 1000;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (msSince(start) < kEndWaitMs) {
    const timespec tick{0, 10 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  const int sig = gEndSignal.load(std::memory_order_acquire);
  EndBySignal(sig > 0 ? sig : InterruptSignal());
}

void AtSignalEnd(void (*fn)()) noexcept {
  if (fn == nullptr) return;
  for (auto& slot : gEndFns) {
    if (slot.load(std::memory_order_acquire) == fn) return;
  }
  for (auto& slot : gEndFns) {
    EndFn empty = nullptr;
    if (slot.compare_exchange_strong(empty, fn, std::memory_order_acq_rel)) return;
    if (empty == fn) return;
  }
}

Error InterruptedError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, kInterruptedText), ErrorKind::kCanceled);
}

Result<bool> ReadAnswerLine(std::istream& in, std::string& line, std::string_view what) {
  line.clear();
  // An answer already typed when the signal came is not taken either.
  if (Interrupted()) return std::unexpected(InterruptedError(what));
  const bool got = static_cast<bool>(std::getline(in, line));
  if (!got && Interrupted()) return std::unexpected(InterruptedError(what));
  return got || !line.empty();
}

// Armed writes (InterruptibleWrite). A slot is free, being filled or emptied
// by its thread, armed, being broken off by the interrupt's record, or broken
// off; only its own thread frees it, once the record is done with it, so the
// duplicate is never closed (and its number never reused) under the record.
namespace {

enum WriteSlotState : int { kWriteFree, kWriteBusy, kWriteArmed, kWriteBreaking, kWriteBroken };
struct WriteSlot {
  std::atomic<int> state{kWriteFree};
  int fd = -1;
  pid_t tid = 0;
};
constexpr int kMaxArmedWrites = 16;
constinit WriteSlot gArmedWrites[kMaxArmedWrites];
// Read-only /dev/null, put in place of an armed duplicate: a write to it
// fails at once.
std::atomic<int> gNoWritesFd{-1};
// Sent to the thread of an armed write: its handler does nothing, and not
// restarting is all it is for. Ignored by default; one that comes from
// elsewhere ends a blocking call early, which every such call here retries.
// Where the program was started with it ignored, it stays ignored, and
// writes are not armed.
constexpr int kWakeSignal = SIGURG;

extern "C" void wakeHandler(int) {}

// The wake-up's handler and the descriptor that takes no writes; false when
// the latter cannot be had.
bool prepareArmedWrites() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      struct sigaction inherited {};
      if (sigaction(kWakeSignal, nullptr, &inherited) != 0 ||
          (inherited.sa_flags & SA_SIGINFO) != 0 || inherited.sa_handler != SIG_DFL) {
        return;
      }
      struct sigaction sa {};
      sa.sa_handler = wakeHandler;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = 0;  // no automatic restart
      if (sigaction(kWakeSignal, &sa, nullptr) != 0) return;
      gNoWritesFd.store(::open("/dev/null", O_RDONLY | O_CLOEXEC), std::memory_order_release);
    });
  } catch (...) {
    return false;
  }
  return gNoWritesFd.load(std::memory_order_acquire) >= 0;
}

}  // namespace

InterruptibleWrite::InterruptibleWrite(int fd) noexcept {
  if (!prepareArmedWrites()) return;
  for (int i = 0; i < kMaxArmedWrites; ++i) {
    int free = kWriteFree;
    if (!gArmedWrites[i].state.compare_exchange_strong(free, kWriteBusy,
                                                       std::memory_order_acq_rel)) {
      continue;
    }
    const int saved = errno;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    errno = saved;
    if (dup < 0) {
      gArmedWrites[i].state.store(kWriteFree, std::memory_order_release);
      return;
    }
    gArmedWrites[i].fd = dup;
    gArmedWrites[i].tid = ::gettid();
    gArmedWrites[i].state.store(kWriteArmed, std::memory_order_seq_cst);
    // Against the record's fence: either the caller's check after this sees
    // the interrupt, or the record sees this slot armed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    slot_ = i;
    fd_ = dup;
    return;
  }
}

bool InterruptibleWrite::Disarm() noexcept {
  if (slot_ < 0) return brokenOff_;
  WriteSlot& slot = gArmedWrites[slot_];
  int armed = kWriteArmed;
  if (!slot.state.compare_exchange_strong(armed, kWriteBusy, std::memory_order_acq_rel)) {
    // The record has it: it is done within microseconds (or ran on this
    // very thread, and is done already).
    while (slot.state.load(std::memory_order_acquire) != kWriteBroken) sched_yield();
    brokenOff_ = true;
  }
  const int saved = errno;
  ::close(fd_);
  errno = saved;
  slot.fd = -1;
  slot.state.store(kWriteFree, std::memory_order_release);
  slot_ = -1;
  fd_ = -1;
  return brokenOff_;
}

void BreakOffInterruptibleWrites() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const int noWrites = gNoWritesFd.load(std::memory_order_acquire);
  if (noWrites < 0) return;
  const int saved = errno;
  for (auto& slot : gArmedWrites) {
    int armed = kWriteArmed;
    if (!slot.state.compare_exchange_strong(armed, kWriteBreaking, std::memory_order_acq_rel)) {
      continue;
    }
    // First the descriptor, so that a write still to begin fails, then the
    // wake-up, for one that blocks already.
    ::dup2(noWrites, slot.fd);
    ::syscall(SYS_tgkill, ::getpid(), slot.tid, kWakeSignal);
    slot.state.store(kWriteBroken, std::memory_order_release);
  }
  errno = saved;
}

}  // namespace velmora::base
