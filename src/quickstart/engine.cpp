#include "quickstart/engine.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "base/thread.h"
#include "quickstart/keys.h"
#include "quickstart/receipts.h"

namespace velmora::quickstart {
namespace {

// The longest prefix of text of at most n bytes that does not end inside a
// UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  size_t end = n;
  // Step back over continuation bytes, then drop a lead byte whose sequence
  // would not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool contains(const std::string& haystack, const std::string& needle) {
  return !needle.empty() && haystack.find(needle) != std::string::npos;
}

bool complete(const Run& run) {
  for (const Step& s : run.Steps) {
    if (s.Status == kStatusSucceeded || s.Status == kStatusUnavailable ||
        s.Status == kStatusSkipped) {
      continue;
    }
    if (s.Status == kStatusReused && (s.Kind == kKindSpace || s.KeyVerified)) continue;
    return false;
  }
  return true;
}

}  // namespace

std::string redact(std::string_view message, std::string_view key) {
  std::string out = base::RedactSecrets(message, {std::string(key)});
  if (out.size() > kMaxMessageBytes) {
    out = std::string(cutAtCharacter(out, kMaxMessageBytes)) + "…";
  }
  return out;
}

bool OwnedByRun(const Resource& resource, std::string_view runID) {
  auto it = resource.Labels.find(std::string(kRunLabel));
  return it != resource.Labels.end() && it->second == runID;
}

Error JoinErrors(const Error& first, const Error& second) {
  return Error::WithCause(first.message() + "\n" + second.message(), first);
}

std::string Execution::runID() const { return run_.ID; }

std::string Execution::phase() {
  std::lock_guard lock(mu_);
  return run_.Phase;
}

Execution::~Execution() {
  if (!saver_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queuedCv_.notify_all();
  saver_->join();
}

void Execution::saveBehind() {
  if (saver_) return;
  auto started = base::StartThread([this] { saveQueued(); });
  // No thread to spare: every change saves itself.
  if (started) saver_ = std::move(*started);
}

std::optional<Error> Execution::persist(const Run& run) {
  if (auto st = engine_.Save(run); !st) return Error::Wrap("save quick-start progress", st.error());
  if (engine_.OnChange) {
    if (auto st = engine_.OnChange(run); !st) {
      return Error::Wrap("report quick-start progress", st.error());
    }
  }
  return std::nullopt;
}

void Execution::saveQueued() {
  std::unique_lock lock(mu_);
  for (;;) {
    queuedCv_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;
    Queued next = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    std::optional<Error> failed;
    // Memory that cannot be had ends the call in its own words, as it does
    // on the engine's threads.
    if (auto st = base::RunCatching([&]() -> Status {
          failed = persist(next.run);
          return Ok();
        });
        !st) {
      failed = st.error();
    }
    lock.lock();
    if (failed) {
      // As on the engine's own thread: after a failed save or report, later
      // states stay in memory.
      if (!fatal_) fatal_ = std::move(*failed);
      queued_.clear();
      cancel();
    } else {
      saved_ = next.change;
    }
    savedCv_.notify_all();
  }
}

Status Execution::change(const std::function<void(Run&)>& update) {
  std::lock_guard lock(mu_);
  update(run_);
  run_.UpdatedAt = base::Now();
  if (fatal_) return std::unexpected(*fatal_);
  if (saver_) {
    queued_.push_back({made_ + 1, run_});
    ++made_;
    queuedCv_.notify_one();
    return Ok();
  }
  // Counted once saved, so that a save that throws leaves nothing to wait for.
  if (auto failed = persist(run_)) {
    fatal_ = std::move(*failed);
    cancel();
    return std::unexpected(*fatal_);
  }
  saved_ = ++made_;
  return Ok();
}

Status Execution::durable() {
  std::unique_lock lock(mu_);
  const uint64_t target = made_;
  savedCv_.wait(lock, [&] { return saved_ >= target || fatal_; });
  if (fatal_) return std::unexpected(*fatal_);
  return Ok();
}

Step Execution::step(std::string_view kind) {
  std::lock_guard lock(mu_);
  for (const Step& s : run_.Steps) {
    if (s.Kind == kind) return s;
  }
  // A validated run always has every kind.
  std::abort();
}

Status Execution::patch(std::string_view kind, const std::function<void(Step&)>& update) {
  return change([&](Run& run) {
    for (Step& s : run.Steps) {
      if (s.Kind == kind) {
        update(s);
        return;
      }
    }
  });
}

bool Execution::brokenOff() const { return base::Interrupted() && ctx_.Done(); }

Status Execution::fail(std::string_view kind, std::string_view status, std::string_view failureKind,
                       std::string_view message) {
  if (brokenOff()) {
    // The signal cut the step short: its outcome is unknown, not failed.
    return patch(kind, [&](Step& s) {
      s.Status = status == kStatusFailed ? std::string(kStatusUnknown) : std::string(status);
      s.FailureKind = kFailureInterrupted;
      s.Error = kInterruptionText;
      s.KeyVerified = false;
    });
  }
  std::string text = redact(message, key_);
  return patch(kind, [&](Step& s) {
    s.Status = std::string(status);
    s.FailureKind = std::string(failureKind);
    s.Error = text;
    s.KeyVerified = false;
  });
}

Status Execution::warning(std::string_view message) {
  std::string text = redact(message, key_);
  return change([&](Run& run) {
    for (const auto& w : run.Warnings) {
      if (w == text) return;
    }
    run.Warnings.push_back(text);
  });
}

Status Execution::finish(std::string_view phase) {
  // A pass the signal cut short did not finish: the exit handler records the
  // interruption.
  if (brokenOff()) return Fail(Error(base::kInterruptedText, ErrorKind::kCanceled));
  // A save that failed behind the pass ends it before its phase is set, as it
  // would have where it failed.
  VELMORA_TRY(durable());
  auto st = change([&](Run& run) {
    run.Phase = std::string(phase);
    for (Step& s : run.Steps) {
      if (s.Status == kStatusPlanned) s.Status = kStatusBlocked;
    }
  });
  if (!st) return st;
  // The pass's outcome is what the receipt holds when it returns.
  VELMORA_TRY(durable());
  bool done = false;
  {
    std::lock_guard lock(mu_);
    done = complete(run_);
  }
  if (!done) return std::unexpected(Error::From(ErrIncomplete));
  return Ok();
}

Status Execution::interrupt(std::string_view phase) {
  return change([&](Run& run) {
    run.Phase = std::string(phase);
    for (Step& s : run.Steps) {
      if (s.Status == kStatusCreating) {
        s.Status = kStatusUnknown;
      } else if (s.Status == kStatusPlanned) {
        s.Status = kStatusBlocked;
      } else if (s.Status == kStatusTesting) {
        // A test the user broke off proved nothing either way.
        s.Status = brokenOff() ? kStatusUnknown : kStatusFailed;
      } else {
        continue;
      }
      s.FailureKind = kFailureInterrupted;
      s.Error = kInterruptionText;
      s.KeyVerified = false;
    }
  });
}

Status Execution::remove(std::string_view kind) {
  const Step s = step(kind);
  if (s.RequestedID.empty()) return Ok();
  if (s.Status == kStatusRemoved) return Ok();
  if (!s.CreatedByRun && !s.ResourceID.empty() && s.ResourceID != s.RequestedID) return Ok();
  const std::string kept = s.FailureKind == kFailureAuthError ? s.Error : "";
  auto gone = [&] {
    return patch(kind, [&](Step& st) {
      st.Status = kStatusRemoved;
      st.CreatedByRun = false;
      st.Error = kept;
      st.KeyVerified = false;
    });
  };
  auto found = client().Get(ctx_, std::string(kind), s.RequestedID);
  if (!found) {
    if (codeOf(found.error()) == kCodeNotFound) return gone();
    return fail(kind, kStatusUnknown, kFailureCleanupFailed,
                base::TrimSpace(kept + " Could not check the resource before removing it: " +
                                found.error().message()));
  }
  if (found->ID != s.RequestedID || !OwnedByRun(*found, run_.ID)) {
    return fail(kind, kStatusFailed, kFailureCleanupFailed,
                base::TrimSpace(
                    kept + " Refusing to remove a resource without this run's ownership label"));
  }
  VELMORA_TRY(patch(kind, [&](Step& st) {
    st.ResourceID = found->ID;
    st.CreatedByRun = true;
  }));
  // Saved before the deletion is asked for.
  VELMORA_TRY(durable());
  auto deleted = client().Delete(ctx_, std::string(kind), found->ID);
  if (!deleted && codeOf(deleted.error()) != kCodeNotFound) {
    return fail(kind, kStatusFailed, kFailureCleanupFailed,
                base::TrimSpace(kept + " " + deleted.error().message()));
  }
  return gone();
}

// Validates the run and the engine and makes the call's cancellable context.
Result<std::pair<net::Context, std::function<void()>>> startCall(const Engine& e, const Run& run,
                                                                 const net::Context& ctx) {
  VELMORA_TRY(validateRun(run));
  if (e.client == nullptr || !e.Save) {
    return std::unexpected(Error("quick start requires an API client and a receipt store"));
  }
  return ctx.WithCancel();
}

// The exit handler of a pass or an undo: an interruption when the phase is
// still the working one, then the cancellation.
Status leaveCall(Execution& x, Status result, std::string_view working,
                 std::string_view interrupted) {
  Status st = Ok();
  if (x.phase() == working) st = x.interrupt(interrupted);
  // Whatever ended the call, the receipt holds the run as it is returned.
  if (st) st = x.durable();
  if (!st) {
    if (result) {
      result = std::unexpected(st.error());
    } else if (!contains(result.error().message(), st.error().message())) {
      result = std::unexpected(JoinErrors(result.error(), st.error()));
    }
  }
  x.cancel();
  return result;
}

namespace {

Status pass(Execution& x) {
  if (x.phase() == kPhaseRolledBack) {
    return std::unexpected(Error("this run was undone; start a new quick start"));
  }
  VELMORA_TRY(x.change([](Run& run) {
    run.Phase = kPhaseRunning;
    run.Warnings.clear();
    for (Step& s : run.Steps) {
      if (s.Status == kStatusUnavailable || s.Status == kStatusSkipped) continue;
      s.Status = kStatusPlanned;
      s.FailureKind.clear();
      s.Error.clear();
      s.KeyVerified = false;
      s.LatencyMS = 0;
    }
  }));

  auto permissions = x.client().Permissions(x.ctx());
  if (!permissions) {
    VELMORA_TRY(x.fail(kKindEmbedder, kStatusFailed, codeOf(permissions.error()),
                       permissions.error().message()));
    return x.finish(kPhaseFinished);
  }
  auto permitted = [&](std::string_view kind) {
    auto it = permissions->find(std::string(kind));
    return it != permissions->end() && it->second;
  };

  VELMORA_TRY(x.provision(kKindEmbedder, permitted(kKindEmbedder)));
  const Step embedder = x.step(kKindEmbedder);
  if (embedder.FailureKind == kFailureAuthError) {
    if (embedder.CreatedByRun) VELMORA_TRY(x.remove(kKindEmbedder));
    return x.finish(kPhaseKeyRejected);
  }
  const bool goOn = permitted(kKindEmbedder) && !embedder.ResourceID.empty() &&
                    embedder.Status != kStatusUnknown &&
                    embedder.FailureKind != kFailureDifferentKey &&
                    embedder.FailureKind != kFailureResourceChanged;
  if (!goOn) return x.finish(kPhaseFinished);

  Status llm, reranker;
  {
    auto other = base::StartThread([&] {
      reranker =
          base::RunCatching([&] { return x.provision(kKindReranker, permitted(kKindReranker)); });
    });
    if (!other) return std::unexpected(other.error());
    // Caught here, so the other thread is joined whatever happens.
    llm = base::RunCatching([&] { return x.provision(kKindLLM, permitted(kKindLLM)); });
    other->join();
  }
  if (!llm && !reranker) return std::unexpected(JoinErrors(llm.error(), reranker.error()));
  if (!llm) return llm;
  if (!reranker) return reranker;

  const std::string embedderID = x.step(kKindEmbedder).ResourceID;
  VELMORA_TRY(x.patch(kKindSpace, [&](Step& s) { s.Spec.EmbedderID = embedderID; }));
  VELMORA_TRY(x.provision(kKindSpace, permitted(kKindSpace)));
  return x.finish(kPhaseFinished);
}

}  // namespace

Status Engine::Execute(const net::Context& ctx, Run& run, std::string_view key) const {
  const std::string normalized = NormalizeKeyInput(key);
  if (normalized.empty()) return std::unexpected(Error("a model provider API key is required"));
  auto started = startCall(*this, run, ctx);
  if (!started) return std::unexpected(started.error());
  // Every call of the pass knows the key, so a server text that quotes it is
  // redacted before it is worded, escaped or stored.
  auto info = std::make_shared<net::CallInfo>();
  if (const net::CallInfo* parent = started->first.Info()) *info = *parent;
  info->secrets.push_back(normalized);
  if (normalized != key) info->secrets.emplace_back(key);
  Execution x(*this, run, normalized, started->first.WithCallInfo(std::move(info)),
              started->second);
  x.saveBehind();
  return leaveCall(x, pass(x), kPhaseRunning, kPhaseInterrupted);
}

}  // namespace velmora::quickstart
