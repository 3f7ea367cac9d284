// What the stages of the batch upload pipeline share: its limits, the
// memory-service client it calls, the events every stage reports to the
// progress screen, the files and batches it moves, and its settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/session.h"
#include "commands/shared/content_files.h"
#include "tui/program.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::base {
class FirstError;
}  // namespace velmora::base

namespace velmora::api {
class MemoryServiceClient;
}  // namespace velmora::api

namespace velmora::commands::memory {

inline constexpr int createBatchMaxFileCount = 20;
inline constexpr int64_t createBatchMaxBytes = 1073741824;
inline constexpr int createBatchMaxStatusIDs = 50;
inline constexpr size_t createBatchEventQueueSize = 128;
inline constexpr size_t createBatchPollerQueueSize = 8;
// Consecutive poll cycles without one status reply that gave an asked memory
// its status, after which following gives up.
inline constexpr int createBatchMaxFailedPolls = 10;
// The reason of a file that the server's reply left without a result.
inline constexpr const char* kNoResultReason = "no result returned by server";

using base::Chan;

// The two memory-service operations the pipeline uses.
class batchMemoryClient {
 public:
  virtual ~batchMemoryClient() = default;
  virtual Result<std::unique_ptr<v1::BatchCreateMemoryResponse>> BatchCreateMemory(
      const net::Context& ctx, const v1::BatchCreateMemoryRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::BatchGetMemoryResponse>> BatchGetMemory(
      const net::Context& ctx, const v1::BatchGetMemoryRequest& req) = 0;
};
// A batchMemoryClient over the memory-service stub.
std::shared_ptr<batchMemoryClient> newBatchMemoryClient(
    std::shared_ptr<api::MemoryServiceClient> client);

class logWriter;

// ---- events ---------------------------------------------------------------------

struct uploadFailure {
  std::string path;
  std::string reason;
};

struct trackedMemory {
  std::string idStr;    // canonical UUID text, or "<invalid-uuid:...>"
  std::string idBytes;  // the memory ID as sent by the server
  v1::ProcessingStatus status = v1::PROCESSING_STATUS_UNSPECIFIED;
  std::string path;  // the file it was made from
  bool validID = true;
};

// The scanner reports its counters in steps, not one event per file.
struct fileDiscoveredMsg {
  int count = 1;
};
struct fileQueuedMsg {
  int count = 1;
};
struct fileScanFailedMsg {
  std::string path;
  std::optional<Error> err;
};
struct fileScanSkippedMsg {
  std::string path;
  std::string reason;
};
struct scanCompleteMsg {
  int total = 0;
};
struct workerDeltaMsg {
  int delta = 0;
};
struct batchUploadResultMsg {
  int successCount = 0;
  std::vector<uploadFailure> failures;
  std::vector<trackedMemory> memoryIDs;
};
struct serverStatsMsg {
  int pending = 0, processing = 0, completed = 0, failed = 0;
  bool done = false;
  // Memories that newly reached a failure, each reported once (file path and
  // reason).
  std::vector<uploadFailure> failures;
  // Set when following gave up (too many failed poll cycles).
  std::optional<Error> err;
};
struct pipelineFinishedMsg {
  std::optional<Error> err;
};

using eventQueue = Chan<tui::Msg>;
using pollerQueue = Chan<std::vector<trackedMemory>>;

// Puts the event into the queue, waiting for room; gives up when the run is
// cancelled first. Nothing happens without a queue.
void emitEvent(const net::Context& ctx, eventQueue* ch, tui::Msg event);

// ---- the pipeline ---------------------------------------------------------------

struct batchFile {
  std::string path;     // the walk path (--dir joined with the path below it)
  std::string relPath;  // relative to --dir ("." for a --dir that is a file)
  int64_t size = 0;
  std::string content;
  std::chrono::system_clock::time_point modTime;
  std::string mimeType;
};

struct uploadBatch {
  std::vector<batchFile> files;
  int64_t totalBytes = 0;
};

struct batchPipelineConfig {
  std::string spaceID;      // 16 bytes
  std::string spaceIDText;  // as the user gave it
  std::string dir;
  int maxFiles = 0;
  int parallel = 1;
  bool dryRun = false;
  std::shared_ptr<batchMemoryClient> client;
  // The API key every call carries, and the words of its absence.
  ResolvedSettings settings;
  std::optional<v1::ChunkingConfig> chunkingConfig;
  bool extractPageImages = true;
  std::shared_ptr<eventQueue> eventCh;
  std::shared_ptr<pollerQueue> pollerInputCh;  // null when not following
  std::shared_ptr<logWriter> logger;           // null without --log-file
  // Why the run stopped, when a failure stopped it (a worker or the screen
  // that could not start): a call the stop broke off fails its files with
  // that reason rather than as a cancelled call. Null: no reason is kept.
  std::shared_ptr<base::FirstError> stopReason;
  // The media types the files' names give; null: the built-in table.
  std::shared_ptr<const shared::MediaTypes> mediaTypes;
};

}  // namespace velmora::commands::memory
