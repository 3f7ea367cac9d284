// The status poller of the batch pipeline: follows the created memories
// with BatchGetMemory until each has a final status.
#pragma once

#include <chrono>
#include <memory>

#include "base/session.h"
#include "base/terminal.h"
#include "commands/memory/batch_shared.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::commands::memory {

// The time between status polls unless the environment says otherwise.
inline constexpr std::chrono::milliseconds kDefaultBatchPollInterval = std::chrono::seconds(3);

// The time between status polls: kDefaultBatchPollInterval, or
// VELMORA_BATCH_POLL_INTERVAL_MS as lookupEnv reads it when that is a
// positive number (tests).
std::chrono::milliseconds batchPollInterval(const base::EnvLookup& lookupEnv);

struct memoryPollerConfig {
  std::shared_ptr<batchMemoryClient> client;
  // The API key every call carries, and the words of its absence.
  ResolvedSettings settings;
  std::shared_ptr<eventQueue> eventCh;
  std::shared_ptr<pollerQueue> inputCh;
  bool includeFollow = true;
  std::chrono::milliseconds interval = kDefaultBatchPollInterval;
};

// Follows the tracked memories until every one has a final status after the
// input queue closed (then reports done and ends), until following gives up,
// or until the run is cancelled.
void runMemoryPoller(const net::Context& ctx, const memoryPollerConfig& cfg);

}  // namespace velmora::commands::memory
