#include "commands/memory/batch_pipeline.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "api/memory_service.h"
#include "base/chan.h"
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

}  // namespace

Status runBatchPipeline(const net::Context& runCtx, const batchPipelineConfig& cfg) {
  // The stages run under a context of their own, so that a fatal worker error
  // stops them without cancelling the run (the screen must still hear of it).
  auto [ctx, cancel] = runCtx.WithCancel();
  fileQueue files;
  Chan<uploadBatch> batches(0);
  base::FirstError firstErr;
  // A stage that fails for good (a thread or memory that cannot be had, a
  // fatal worker error) stops the others.
  auto fatal = [&, cancel = cancel](const Error& e) {
    firstErr.Keep(e);
    if (cfg.stopReason) cfg.stopReason->Keep(e);
    cancel();
  };
  auto guarded = [&](const std::function<Status()>& stage) {
    if (auto st = base::RunCatching(stage); !st) fatal(st.error());
  };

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
  // Workers start as batches come and none is free to take one, up to
  // --parallel: never more workers than batches. Only the batcher's thread
  // starts them; they are joined after it has ended.
  const int parallel = std::max(1, cfg.parallel);
  std::vector<std::thread> workers;
  auto workerForNextBatch = [&, ctx = ctx] {
    if (!ctx.Done() && static_cast<int>(workers.size()) < parallel &&
        batches.WaitingTakers() == 0) {
      auto started = base::StartThread(worker);
      if (!started) {
        fatal(started.error());
        return;
      }
      try {
        workers.push_back(std::move(*started));
      } catch (...) {
        // No room to keep it: the run stops, and the worker with it.
        fatal(base::ExceptionError(std::current_exception()));
        started->join();
      }
    }
  };

  auto joinAll = [&](std::optional<std::thread>& t) {
    if (t && t->joinable()) t->join();
  };
  std::optional<std::thread> scanner, batcher;
  if (auto t = base::StartThread([&, ctx = ctx] {
        guarded([&]() -> Status {
          auto st = scanFiles(ctx, cfg, files);
          if (!st && !IsCancellation(st.error())) return st;
          return Ok();
        });
      })) {
    scanner = std::move(*t);
    if (auto b = base::StartThread([&, ctx = ctx] {
          guarded([&]() -> Status {
            batchFiles(ctx, cfg, files, batches, workerForNextBatch);
            return Ok();
          });
        })) {
      batcher = std::move(*b);
    } else {
      fatal(b.error());
    }
  } else {
    fatal(t.error());
  }
  joinAll(scanner);
  joinAll(batcher);
  for (auto& w : workers) w.join();
  cancel();
  if (cfg.pollerInputCh) cfg.pollerInputCh->Close();
  if (auto e = firstErr.Get()) return Fail(*e);
  return Ok();
}

}  // namespace velmora::commands::memory
