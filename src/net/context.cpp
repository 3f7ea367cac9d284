#include "net/context.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/interrupt.h"
#include "base/text.h"
#include "base/thread.h"

namespace velmora::net {

// ---- metadata -------------------------------------------------------------------

void Metadata::Add(std::string_view key, std::string_view value) {
  entries_.emplace_back(base::ToLower(key), std::string(value));
}

void Metadata::Set(std::string_view key, std::string_view value) {
  std::string k = base::ToLower(key);
  std::erase_if(entries_, [&](const auto& e) { return e.first == k; });
  entries_.emplace_back(std::move(k), std::string(value));
}

std::string Metadata::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Metadata::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

// ---- cancellation -----------------------------------------------------------------

class CancelNode {
 public:
  // external: a mark read on every check (the process's interrupt record).
  explicit CancelNode(bool (*external)() noexcept = nullptr) : external_(external) {}
  CancelNode(const CancelNode&) = delete;
  CancelNode& operator=(const CancelNode&) = delete;
  ~CancelNode() {
    if (parent_ && parentReg_ != 0) parent_->Remove(parentReg_);
  }

  // A node that is cancelled with its parent.
  static std::shared_ptr<CancelNode> ChildOf(const std::shared_ptr<CancelNode>& parent) {
    auto child = std::make_shared<CancelNode>();
    if (!parent) return child;
    child->parent_ = parent;
    std::weak_ptr<CancelNode> weak = child;
    child->parentReg_ = parent->Add([weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
    return child;
  }

  bool Done() const {
    for (const CancelNode* n = this; n != nullptr; n = n->parent_.get()) {
      if (n->done_.load(std::memory_order_acquire)) return true;
      if (n->external_ != nullptr && n->external_()) return true;
    }
    return false;
  }

  void Cancel() {
    std::map<uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;
      done_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
      running_ = true;
      runner_ = std::this_thread::get_id();
    }
    cv_.notify_all();
    // A callback that fails (memory that cannot be had inside a library)
    // must not leave the node running, or Remove would wait for it for
    // ever; the other callbacks still run.
    for (auto& [id, fn] : callbacks) {
      try {
        fn();
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    cv_.notify_all();
  }

  // Registers fn; runs it at once (returning 0) when already cancelled.
  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!Done()) {
        uint64_t id = next_++;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // Unregisters; when the callback is running on another thread, waits for
  // it to finish so that nothing it touches goes away under it.
  void Remove(uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    cv_.wait(lock, [&] { return !running_ || runner_ == std::this_thread::get_id(); });
  }

  // Waits until t or cancellation; true when cancelled.
  bool WaitUntil(Context::Clock::time_point t) {
    std::unique_lock lock(mu_);
    while (!Done()) {
      auto now = Context::Clock::now();
      if (now >= t) return false;
      // Wake at least hourly so that very long waits never overflow the clock.
      auto step = std::min(t, now + std::chrono::hours(1));
      cv_.wait_until(lock, step);
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  bool (*external_)() noexcept = nullptr;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_ = 1;
  bool running_ = false;
  std::thread::id runner_;
  std::shared_ptr<CancelNode> parent_;
  uint64_t parentReg_ = 0;
};

namespace {

const std::shared_ptr<CancelNode>& ProcessNode() {
  static const std::shared_ptr<CancelNode> node = std::make_shared<CancelNode>(&base::Interrupted);
  return node;
}

Error canceledError() { return Error::From(ErrCanceled).set_kind(ErrorKind::kCanceled); }
Error deadlineError() { return Error::From(ErrDeadlineExceeded); }

}  // namespace

Context::Clock::time_point SaturatingAdd(Context::Clock::time_point t, std::chrono::nanoseconds d) {
  using TP = Context::Clock::time_point;
  auto rep = t.time_since_epoch();
  auto dd = std::chrono::duration_cast<TP::duration>(d);
  if (dd.count() > 0 && rep > TP::duration::max() - dd) return TP::max();
  if (dd.count() < 0 && rep < TP::duration::min() - dd) return TP::min();
  return t + dd;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  Context child = *this;
  child.node_ = CancelNode::ChildOf(node_);
  std::weak_ptr<CancelNode> weak = child.node_;
  return {child, [weak] {
            if (auto n = weak.lock()) n->Cancel();
          }};
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = *this;
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(SaturatingAdd(Clock::now(), timeout));
}

Context Context::WithCallInfo(std::shared_ptr<CallInfo> info) const {
  Context child = *this;
  child.info_ = std::move(info);
  return child;
}

bool Context::Done() const {
  if (node_ && node_->Done()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

Status Context::Err() const {
  if (node_ && node_->Done()) return Fail(canceledError());
  if (deadline_ && Clock::now() >= *deadline_) return Fail(deadlineError());
  return Ok();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (node_ && id_ != 0) node_->Remove(id_);
    node_ = std::move(o.node_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (node_ && id_ != 0) node_->Remove(id_);
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  if (!node_) return {};
  uint64_t id = node_->Add(std::move(fn));
  return Registration(node_, id);
}

Status Context::Sleep(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return Ok();
  VELMORA_TRY(Err());
  Clock::time_point until = SaturatingAdd(Clock::now(), d);
  bool deadlineFirst = deadline_ && *deadline_ < until;
  Clock::time_point end = deadlineFirst ? *deadline_ : until;
  // Waited in short slices so that an interrupt ends the wait at once even
  // when this context does not descend from the process's cancellation.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (base::Interrupted()) return Fail(canceledError());
    auto until = std::min(end, now + kSlice);
    if (node_) {
      if (node_->WaitUntil(until)) return Fail(canceledError());
    } else {
      std::this_thread::sleep_until(until);
    }
  }
  if (base::Interrupted()) return Fail(canceledError());
  if (deadlineFirst) return Fail(deadlineError());
  return Ok();
}

Context ProcessContext() {
  Context ctx;
  ctx.node_ = ProcessNode();
  return ctx;
}

void CancelProcess() { ProcessNode()->Cancel(); }

Status InstallSignalCancellation() {
  // The handlers record the signal; this thread turns the record into the
  // cancellation, whose callbacks (ending calls in flight) may not run in a
  // signal handler. It stays for the life of the process with the signals
  // open, so that a second one is taken at once even while every other
  // thread holds them off (base::InterruptHold, as a child starts).
  base::InstallInterruptHandlers();
  static std::mutex mu;
  static bool watching = false;
  std::lock_guard lock(mu);
  if (watching) return Ok();
  const int fd = base::InterruptFd();
  if (fd < 0) return Ok();
  // Made here, where memory that cannot be had is an error, not an abort.
  if (auto made = base::RunCatching([] {
        (void)ProcessNode();
        return Ok();
      });
      !made) {
    return made;
  }
  auto watcher = base::StartThread([fd] {
    // Open to the signals whatever the starting thread held.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : base::kInterruptSignals) sigaddset(&signals, sig);
    sigaddset(&signals, SIGQUIT);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    for (;;) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      const int n = ::poll(&p, 1, -1);
      if (n == 1) break;
      if (n < 0 && errno != EINTR) {
        // Nothing the wait can mend (memory short in the kernel): a moment,
        // then again, rather than leave the process without a taker.
        const timespec tick{0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
      }
    }
    ProcessNode()->Cancel();
    for (;;) ::pause();
  });
  if (!watcher) return Fail(watcher.error());
  watcher->detach();
  watching = true;
  return Ok();
}

}  // namespace velmora::net
