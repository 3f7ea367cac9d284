#include "base/interrupt.h"

#include <atomic>

#include <fmt/format.h>

namespace velmora::base {
namespace {
std::atomic<int> gSignal{0};
}  // namespace

void NoteInterrupt(int sig) noexcept {
  int none = 0;
  gSignal.compare_exchange_strong(none, sig > 0 ? sig : 2, std::memory_order_acq_rel);
}
bool Interrupted() noexcept { return gSignal.load(std::memory_order_acquire) != 0; }
int InterruptSignal() noexcept { return gSignal.load(std::memory_order_acquire); }

Error InterruptedError(std::string_view what) {
  return Error(fmt::format("{}: {}", what, kInterruptedText), ErrorKind::kCanceled);
}

}  // namespace velmora::base
