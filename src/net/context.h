// The context of a server call: its deadline, its cancellation and the
// call-info record that carries request headers in and reply headers out.
//
// A Context is a small value; copies share the same cancellation. Derived
// contexts (WithCancel, WithDeadline, WithTimeout) end when their parent ends.
// The process has one root cancellation that the interrupt, termination and
// hang-up signals can trip (InstallSignalCancellation); ProcessContext() hangs off it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::net {

// The errors of a context that has ended.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// Header or trailer entries of one call. Keys are kept in lower case and
// looked up without regard to letter case.
class Metadata {
 public:
  void Add(std::string_view key, std::string_view value);
  // Replaces every value of key with the one value.
  void Set(std::string_view key, std::string_view value);
  // The first value of key, or "" when there is none.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The per-call record of the RPC client: the request headers to send and,
// once the call has run, the reply's headers and trailers.
struct CallInfo {
  Metadata requestHeaders;
  // Secrets the call sends beyond those the client finds itself (the API-key
  // header, the secret fields of the request): a server's text that quotes
  // one shows "[REDACTED]" in its place.
  std::vector<std::string> secrets;
  Metadata responseHeaders;
  Metadata responseTrailers;
};

class CancelNode;  // shared cancellation state (context.cpp)
class Context;
Context ProcessContext();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: no deadline, never cancelled, no call info.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that ends when cancel() is called or the parent ends.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the
  // parent's counts).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A child carrying the call-info record.
  Context WithCallInfo(std::shared_ptr<CallInfo> info) const;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // False for the background context and its deadline-only children.
  bool CanBeCanceled() const { return node_ != nullptr; }
  // True once the context is cancelled or past its deadline.
  bool Done() const;
  // Ok while not done; else ErrCanceled or ErrDeadlineExceeded.
  Status Err() const;
  // The call-info record, or nullptr.
  CallInfo* Info() const { return info_.get(); }
  const std::shared_ptr<CallInfo>& InfoPtr() const { return info_; }

  // Runs fn once when the context is cancelled (at once if it already is);
  // the deadline is not watched here. The registration ends with the
  // returned handle; fn never runs after the handle is gone.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<CancelNode> node, uint64_t id) : node_(std::move(node)), id_(id) {}
    Registration(Registration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    std::shared_ptr<CancelNode> node_;
    uint64_t id_ = 0;
  };
  Registration OnCancel(std::function<void()> fn) const;

  // Waits until d has passed or the context ends, whichever comes first.
  // Ok when the time passed; the context's error when it ended first.
  Status Sleep(std::chrono::nanoseconds d) const;

 private:
  friend Context ProcessContext();

  std::shared_ptr<CancelNode> node_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<CallInfo> info_;
};

// A context that ends when the process's cancellation is tripped: by an
// interrupt the process has recorded (base::Interrupted: the interrupt,
// termination or hang-up signal once the handlers are installed), or by
// CancelProcess().
Context ProcessContext();

// Installs the process's signal handlers (base::InstallInterruptHandlers)
// and a thread that trips the process's cancellation once the first SIGINT,
// SIGTERM or SIGHUP is recorded; a second signal ends the process with that
// signal's default action after killing the process groups of running child
// programs (base::ReserveChildGroup). The thread then stays, never holding
// the signals, so that one is there to take the second signal while others
// hold them (base::InterruptHold). Idempotent once it has succeeded. When
// the thread cannot be started, or memory runs out, the result is the error
// ("failed to start worker: <reason>", "out of memory") and the command
// must not go on: nothing would end its calls on the first signal.
[[nodiscard]] Status InstallSignalCancellation();

// Trips the process's cancellation from ordinary code.
void CancelProcess();

// Adds d to t without overflowing (saturating at the clock's range).
Context::Clock::time_point SaturatingAdd(Context::Clock::time_point t, std::chrono::nanoseconds d);

// Cancels a context made with WithCancel on every way out of a scope.
struct CancelOnExit {
  std::function<void()> cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace velmora::net
