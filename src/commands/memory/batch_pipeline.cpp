#include "commands/memory/batch_pipeline.h"

#include <errno.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "api/memory_service.h"
#include "base/chan.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "commands/memory/batch_batcher.h"
#include "commands/memory/batch_file_queue.h"
#include "commands/memory/batch_scan.h"
#include "commands/memory/batch_shared.h"
#include "commands/memory/batch_upload.h"
#include "net/context.h"

namespace velmora::commands::memory {
namespace {

bool IsCancellation(const Error& e) {
  return e.Is(net::ErrCanceled) || e.kind() == ErrorKind::kCanceled || e.code() == 1;
}

// The errors a stage may have to keep when memory has run out even for the
// text of its own error: made before any thread starts. Their texts are
// copied without allocating, or made once here.
struct fallbackErrors {
  Error outOfMemory{base::kOutOfMemoryText};
  Error noThread = Error::Wrap(base::kStartWorkerText, Error(base::ErrnoText(EAGAIN)));
  Error noThreadMemory = Error::Wrap(base::kStartWorkerText, Error(base::kOutOfMemoryText));
};

// The error the exception being handled stands for; the fallback when that
// cannot be made.
Error currentError(const Error& fallback) noexcept {
  try {
    return base::ExceptionError(std::current_exception());
  } catch (...) {
    return fallback;
  }
}

// A thread that could not be started, as "failed to start worker: <reason>".
Error startError(const fallbackErrors& fallback) noexcept {
  try {
    return Error::Wrap(base::kStartWorkerText, base::ExceptionError(std::current_exception()));
  } catch (const std::bad_alloc&) {
    return fallback.noThreadMemory;
  } catch (...) {
    return fallback.noThread;
  }
}

// Cancels the stages when the scope is left by an exception, before the
// threads declared ahead of it are joined: a stage waiting on another that
// never started then ends too.
class cancelOnUnwind {
 public:
  explicit cancelOnUnwind(const std::function<void()>& cancel)
      : cancel_(cancel), uncaught_(std::uncaught_exceptions()) {}
  cancelOnUnwind(const cancelOnUnwind&) = delete;
  cancelOnUnwind& operator=(const cancelOnUnwind&) = delete;
  ~cancelOnUnwind() {
    if (std::uncaught_exceptions() <= uncaught_) return;
    try {
      cancel_();
    } catch (...) {
    }
  }

 private:
  const std::function<void()>& cancel_;
  int uncaught_;
};

}  // namespace

Status runBatchPipeline(const net::Context& runCtx, const batchPipelineConfig& cfg) {
  // The stages run under a context of their own, so that a fatal worker error
  // stops them without cancelling the run (the screen must still hear of it).
  auto [ctx, cancel] = runCtx.WithCancel();
  const fallbackErrors fallback;
  fileQueue files;
  Chan<uploadBatch> batches(0);
  base::FirstError firstErr;
  // A stage that fails for good (a thread or memory that cannot be had, a
  // fatal worker error) stops the others. Nothing on this road throws: where
  // even the error cannot be kept, the one made up front is.
  auto keep = [&fallback](base::FirstError& into, const Error& e) noexcept {
    try {
      into.Keep(e);
    } catch (...) {
      try {
        into.Keep(fallback.outOfMemory);
      } catch (...) {
      }
    }
  };
  auto fatal = [&](const Error& e) noexcept {
    keep(firstErr, e);
    if (cfg.stopReason) keep(*cfg.stopReason, e);
    try {
      cancel();
    } catch (...) {
    }
  };
  // Every thread's entry: whatever a stage throws ends the run with its
  // reason, and never escapes the thread.
  auto guarded = [&](auto&& stage) noexcept {
    try {
      if (Status st = stage(); !st) fatal(st.error());
    } catch (...) {
      fatal(currentError(fallback.outOfMemory));
    }
  };

  // Threads below are joined on every way out of this function (jthread),
  // after everything they use above; on an exception the stages are
  // cancelled first.
  //
  // Workers start as batches come and none is free to take one, up to
  // --parallel: never more workers than batches. Only the batcher's thread
  // starts them; they are joined after it has ended.
  const int parallel = std::max(1, cfg.parallel);
  std::vector<std::jthread> workers;
  auto worker = [&, ctx = ctx] {
    guarded([&]() -> Status {
      while (true) {
        auto got = batches.Take(ctx);
        if (got.got != Chan<uploadBatch>::Got::kValue) return Ok();
        if (ctx.Done()) return Ok();
        emitEvent(ctx, cfg.eventCh.get(), workerDeltaMsg{+1});
        auto st = processBatch(ctx, cfg, std::move(*got.value));
        emitEvent(ctx, cfg.eventCh.get(), workerDeltaMsg{-1});
        if (!st) return st;
      }
    });
  };
  auto workerForNextBatch = [&, ctx = ctx] {
    if (ctx.Done() || static_cast<int>(workers.size()) >= parallel || batches.WaitingTakers() > 0) {
      return;
    }
    // The place to keep it comes first: a thread once started always has one.
    try {
      workers.emplace_back();
    } catch (...) {
      fatal(currentError(fallback.outOfMemory));
      return;
    }
    try {
      workers.back() = std::jthread(worker);
    } catch (...) {
      workers.pop_back();
      fatal(startError(fallback));
    }
  };

  std::jthread scanner, batcher;
  const cancelOnUnwind cancelFirst(cancel);
  try {
    scanner = std::jthread([&, ctx = ctx] {
      guarded([&]() -> Status {
        auto st = scanFiles(ctx, cfg, files);
        if (!st && !IsCancellation(st.error())) return st;
        return Ok();
      });
    });
    batcher = std::jthread([&, ctx = ctx] {
      guarded([&]() -> Status {
        batchFiles(ctx, cfg, files, batches, workerForNextBatch);
        return Ok();
      });
    });
  } catch (...) {
    fatal(startError(fallback));
  }
  if (scanner.joinable()) scanner.join();
  if (batcher.joinable()) batcher.join();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
  cancel();
  if (cfg.pollerInputCh) cfg.pollerInputCh->Close();
  if (auto e = firstErr.Get()) return Fail(*e);
  return Ok();
}

}  // namespace velmora::commands::memory
