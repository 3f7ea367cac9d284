// The provisioning engine: one pass over a run's four steps against the
// server (Execute), and the removal of what a run created (Undo). Every change
// to the run is made under one lock and saved, then reported, in the order
// the changes were made; a create or delete request leaves only once the
// receipt holds every change before it, so a later retry or undo finds every
// resource the run may have created.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "quickstart/run.h"

namespace velmora::quickstart {

inline constexpr const char* kRedactionMarker = "[REDACTED]";
inline constexpr size_t kMaxMessageBytes = 4096;
inline constexpr const char* kInterruptionText =
    "Run interrupted; retry can reconcile the saved resource IDs";

struct Engine {
  Client* client = nullptr;                    // required
  std::function<Status(const Run&)> Save;      // required
  std::function<Status(const Run&)> OnChange;  // optional
  // Save and OnChange are called one at a time, each state saved before it is
  // reported, in the order of the changes; during a call they may run on a
  // thread of the engine's own, and never call back into the engine.

  // One pass over the run with the provider key: nothing when every step
  // ended complete, ErrIncomplete with work left, another error when the pass
  // could not be carried out.
  Status Execute(const net::Context& ctx, Run& run, std::string_view key) const;
  // Removes what the run created, in reverse step order.
  Status Undo(const net::Context& ctx, Run& run) const;
};

// Every occurrence of key replaced by the marker (when key is not empty), then
// cut to 4096 bytes at a character boundary with "…" appended.
std::string redact(std::string_view message, std::string_view key);

// Errors joined one per line; the first one stays reachable for matching.
Error JoinErrors(const Error& first, const Error& second);

// The state of one Execute or Undo call, shared by the step routines.
class Execution {
 public:
  Execution(const Engine& engine, Run& run, std::string key, net::Context ctx,
            std::function<void()> cancel)
      : engine_(engine),
        run_(run),
        key_(std::move(key)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}
  // Writes what is still queued, then stops the saver.
  ~Execution();
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  // Saves and reports the changes from here on on a thread of their own, so
  // that a receipt is written while the next call is under way. Without a
  // thread to spare, each change is saved and reported before it returns.
  void saveBehind();

  const net::Context& ctx() const { return ctx_; }
  Client& client() const { return *engine_.client; }
  const std::string& key() const { return key_; }
  std::string runID() const;

  // The one way the run changes: applied and stamped under the lock, then
  // saved and reported in the order of the changes (behind the engine once
  // saveBehind started the saver). Once a save or report failed, later changes
  // stay in memory and return that failure.
  Status change(const std::function<void(Run&)>& update);
  // Waits until every change made so far is saved and reported: what a
  // request that changes the server relies on. The first failure otherwise.
  Status durable();
  // A copy of the step of kind.
  Step step(std::string_view kind);
  Status patch(std::string_view kind, const std::function<void(Step&)>& update);
  // True once the signal has cancelled the call's context.
  bool brokenOff() const;
  Status fail(std::string_view kind, std::string_view status, std::string_view failureKind,
              std::string_view message);
  Status warning(std::string_view message);
  // Sets the phase, blocks steps still planned; ErrIncomplete when work is left.
  Status finish(std::string_view phase);
  Status interrupt(std::string_view phase);
  // Removes the step's resource when this run created it.
  Status remove(std::string_view kind);
  // Reconcile, reuse, create and test one step.
  Status provision(std::string_view kind, bool permitted);

  std::string phase();
  void cancel() const {
    if (cancel_) cancel_();
  }

 private:
  // provision's pieces (provision.cpp).
  Result<bool> reconcile(std::string_view kind);
  // False when the resource's ID is unusable (recorded on the step).
  Result<bool> adopt(std::string_view kind, const Resource& resource, bool owned);
  Status verify(std::string_view kind, bool reused, bool keyMatches);
  // Save, then report, one state of the run; the failure as the engine words it.
  std::optional<Error> persist(const Run& run);
  // The saver thread: queued states in order, until stopped with none left.
  void saveQueued();

  const Engine& engine_;
  Run& run_;
  std::string key_;
  net::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::optional<Error> fatal_;

  // Under mu_: the states not yet saved, oldest first, each with the number
  // of its change; the number of the newest change, and of the newest one
  // saved and reported.
  struct Queued {
    uint64_t change = 0;
    Run run;
  };
  std::deque<Queued> queued_;
  uint64_t made_ = 0;
  uint64_t saved_ = 0;
  bool stopping_ = false;
  std::condition_variable queuedCv_;  // a state queued, or the saver stopped
  std::condition_variable savedCv_;   // saved_ moved on, or a failure
  std::optional<std::thread> saver_;
};

// The beginning and end shared by a pass and an undo: the run and the engine
// checked and the call's cancellable context made; on the way out, the
// interruption when the phase is still the working one, then the cancellation.
Result<std::pair<net::Context, std::function<void()>>> startCall(const Engine& engine,
                                                                 const Run& run,
                                                                 const net::Context& ctx);
Status leaveCall(Execution& x, Status result, std::string_view working,
                 std::string_view interrupted);

// True when the resource's run label names the run.
bool OwnedByRun(const Resource& resource, std::string_view runID);

// Reuse rules of a found resource.
bool Matches(const Spec& candidate, const Spec& wanted);
bool sameSpaceName(std::string_view actual, std::string_view requested);
std::string uniqueName(std::string_view base, const std::vector<Resource>& resources);

}  // namespace velmora::quickstart
