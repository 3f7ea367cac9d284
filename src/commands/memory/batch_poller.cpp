#include "commands/memory/batch_poller.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/error.h"
#include "base/uuid.h"
#include "commands/shared/call.h"
#include "commands/shared/rpc_errors.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::memory {

std::chrono::milliseconds batchPollInterval(const base::EnvLookup& lookupEnv) {
  const std::string text = lookupEnv("VELMORA_BATCH_POLL_INTERVAL_MS");
  if (const char* v = text.c_str(); *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return std::chrono::milliseconds(n);
  }
  return kDefaultBatchPollInterval;
}

namespace {

// Why a status reply that named none of the asked memories failed its cycle.
constexpr const char* kNoStatusReason = "no status returned by server";

// A status call: never retried, its failure kept in the words it came with
// ("<code name>: <message>"), for the give-up error that counts them.
const shared::CallSpec& statusCall() {
  static const shared::CallSpec spec{
      .options = {.MaxRateLimitRetries = 0},
      .wording = shared::CallWording{.others =
                                         [](const shared::RPCFailure& f) {
                                           return f.sent.empty()
                                                      ? net::CodeName(f.code)
                                                      : net::CodeName(f.code) + ": " + f.sent;
                                         },
                                     .unexpected = ""}};
  return spec;
}

}  // namespace

void runMemoryPoller(const net::Context& ctx, const memoryPollerConfig& cfg) {
  struct entry {
    trackedMemory m;
    bool final = false;     // no more polling (status result or invalid ID)
    bool reported = false;  // its failure was handed to the screen
    std::string reason;
  };
  std::map<std::string, entry> table;
  bool inputClosed = false;
  int failedCycles = 0;
  eventQueue* events = cfg.eventCh.get();
  using clock = std::chrono::steady_clock;
  auto nextTick = clock::now() + cfg.interval;

  auto isFinal = [](v1::ProcessingStatus s) { return s == v1::COMPLETED || s == v1::FAILED; };

  // Returns true when the poller should end.
  auto cycle = [&]() -> bool {
    serverStatsMsg stats;
    if (table.empty()) {
      stats.done = inputClosed;
      emitEvent(ctx, events, std::move(stats));
      return inputClosed;
    }
    std::vector<entry*> ask;
    for (auto& [id, e] : table) {
      if (!e.final) ask.push_back(&e);
    }
    // A cycle counts as failed unless a reply gives one of the asked memories
    // a status: a server that answers every request with an empty reply must
    // not keep the follow going for ever.
    bool anyOK = ask.empty();
    std::optional<Error> lastErr;
    for (size_t from = 0; from < ask.size(); from += createBatchMaxStatusIDs) {
      size_t to = std::min(ask.size(), from + createBatchMaxStatusIDs);
      v1::BatchGetMemoryRequest req;
      for (size_t i = from; i < to; ++i) req.add_memory_ids(ask[i]->m.idBytes);
      if (auto key = shared::CallKey(cfg.settings, statusCall()); !key) {
        lastErr = key.error();
        continue;
      }
      auto resp = shared::CallWith(cfg.settings, ctx, statusCall(), *cfg.client,
                                   &batchMemoryClient::BatchGetMemory, req);
      if (!resp) {
        if (ctx.Done()) return true;
        lastErr = resp.error();
        continue;
      }
      const auto& results = (*resp)->results();
      bool answered = false;
      for (int i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        if (r.has_memory()) {
          auto text = base::uuidBytesToString(r.memory().memory_id());
          if (!text) continue;
          auto it = table.find(*text);
          if (it == table.end() || it->second.final) continue;
          it->second.m.status = r.memory().processing_status();
          answered = true;
        } else if (r.has_status() && from + static_cast<size_t>(i) < to) {
          // Results come in the order of the asked IDs: a status there is
          // that memory's final failure.
          entry* e = ask[from + static_cast<size_t>(i)];
          e->final = true;
          e->m.status = v1::FAILED;
          e->reason = r.status().message();
          if (e->reason.empty()) e->reason = "status unavailable";
          answered = true;
        }
      }
      if (answered) {
        anyOK = true;
      } else {
        lastErr = Error(kNoStatusReason);
      }
    }
    failedCycles = anyOK ? 0 : failedCycles + 1;
    bool allFinal = true;
    for (auto& [id, e] : table) {
      switch (e.m.status) {
        case v1::PROCESSING:
          ++stats.processing;
          break;
        case v1::COMPLETED:
          ++stats.completed;
          break;
        case v1::FAILED:
          ++stats.failed;
          if (!e.reported) {
            e.reported = true;
            stats.failures.push_back(
                {e.m.path, e.reason.empty() ? std::string("processing failed") : e.reason});
          }
          break;
        default:
          ++stats.pending;
      }
      if (!isFinal(e.m.status)) allFinal = false;
    }
    stats.done = inputClosed && allFinal;
    bool giveUp = !stats.done && failedCycles >= createBatchMaxFailedPolls;
    if (giveUp) {
      stats.err =
          Error::Wrap(fmt::format("failed to get memory status {} times in a row", failedCycles),
                      lastErr.value_or(Error("unknown error")));
    }
    bool end = stats.done || giveUp;
    emitEvent(ctx, events, std::move(stats));
    return end;
  };

  while (!ctx.Done()) {
    auto got =
        cfg.inputCh->Take(ctx, inputClosed ? std::optional(nextTick) : std::optional(nextTick));
    using G = pollerQueue::Got;
    if (got.got == G::kCanceled) return;
    if (got.got == G::kTimeout) {
      nextTick = clock::now() + cfg.interval;
      if (cycle()) return;
      continue;
    }
    if (got.got == G::kClosed) {
      if (!inputClosed) {
        inputClosed = true;
        if (table.empty()) {
          emitEvent(ctx, events, serverStatsMsg{.done = true});
          return;
        }
      }
      // Closed: only the ticker remains.
      auto left = nextTick - clock::now();
      if (left > clock::duration::zero() && !ctx.Sleep(left)) return;
      nextTick = clock::now() + cfg.interval;
      if (cycle()) return;
      continue;
    }
    for (auto& m : *got.value) {
      entry e;
      e.m = m;
      if (!m.validID) {
        // An ID that never converts can never be asked about: failed at once.
        e.final = true;
        e.m.status = v1::FAILED;
        e.reason = "server returned an invalid memory ID";
      }
      table[m.idStr] = std::move(e);
    }
    if (cycle()) return;
  }
}

}  // namespace velmora::commands::memory
