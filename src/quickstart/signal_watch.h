// The watch a quick start keeps over the interrupt and termination signals
// while it works on a run: the first signal cancels the run's context, later
// ones are swallowed so that the engine can record the interruption, and when
// the watch ends both signals have their earlier handling again.
#pragma once

#include <functional>
#include <memory>

#include "net/context.h"

namespace velmora::quickstart {

class SignalWatch {
 public:
  // A context derived from parent that the first signal cancels.
  explicit SignalWatch(const net::Context& parent);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  const net::Context& Context() const { return ctx_; }

 private:
  struct Impl;
  net::Context ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::quickstart
