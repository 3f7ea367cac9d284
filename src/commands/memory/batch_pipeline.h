// The batch upload pipeline of `memory create-batch`: a scanner walks the
// directory and reads each regular file, a batcher packs files into requests
// of at most createBatchMaxFileCount files and createBatchMaxBytes bytes, a
// pool of upload workers sends them with BatchCreateMemory, and a status
// poller follows the created memories with BatchGetMemory. Every stage
// reports through one event queue to the progress screen (batch_screen.h),
// which decides when the run ends.
//
// Every hand-over between stages waits only as long as the run is not
// cancelled, and the first fatal worker error (no API key) cancels the
// pipeline's stages, so no task stays blocked once the screen has quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/memory_service.h"
#include "base/chan.h"
#include "base/error.h"
#include "net/context.h"
#include "tui/program.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::commands::memory {

inline constexpr int createBatchMaxFileCount = 20;
inline constexpr int64_t createBatchMaxBytes = 1073741824;
inline constexpr int createBatchMaxStatusIDs = 50;
inline constexpr size_t createBatchEventQueueSize = 128;
inline constexpr size_t createBatchPollerQueueSize = 8;
// Consecutive poll cycles without one successful status request after which
// following gives up.
inline constexpr int createBatchMaxFailedPolls = 10;
// The reason of a file that the server's reply left without a result.
inline constexpr const char* kNoResultReason = "no result returned by server";

// The time between status polls: 3 seconds, or VELMORA_BATCH_POLL_INTERVAL_MS
// when set to a positive number (tests).
std::chrono::milliseconds batchPollInterval();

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

// A field of a log line as the log shows it: controls escaped as server text
// is, the tab and the backslash included, so that no field can split its line
// or forge another and two different fields never read the same.
std::string escapeLogField(std::string_view field);

// The log file's writer: one tab-separated line per file result, whole lines
// under a lock, every field escaped. After Close, later lines are dropped.
// A failed write does not stop the run; the writer remembers the first
// failure and counts the lines it could not write, for the summary.
class logWriter {
 public:
  explicit logWriter(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  ~logWriter() { Close(); }
  void WriteLine(const std::vector<std::string>& parts);
  // A line with the time of writing first.
  void Log(std::string_view status, std::string_view path, std::string_view detail);
  void Close();

  struct writeFailure {
    int err = 0;           // errno of the first failed write
    int droppedLines = 0;  // lines not (wholly) written
  };
  // The failed writes so far; none while every line was written.
  std::optional<writeFailure> Failure();
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  int fd_;
  std::string path_;
  std::optional<writeFailure> failure_;
};
// The time in RFC 3339 form with whole seconds, local time with its offset
// ("Z" for UTC).
std::string formatLocalRFC3339(std::chrono::system_clock::time_point t);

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

// The content the file queue holds at most (a larger file only on its own).
inline constexpr int64_t fileQueueMaxBytes = int64_t{16} << 20;

// The queue from the scanner to the batcher. It holds at most one batch's
// worth of files (createBatchMaxFileCount files and fileQueueMaxBytes of
// content), so the look-ahead stays small, and it wakes the batcher only
// once it is full, its putter has to wait, or it is closed: the batcher acts
// on whole batches, so a wake-up per file would only cost.
class fileQueue : base::QueueWaits {
 public:
  // False when the context ended first; the file is then dropped.
  // beforeWait runs, without the queue's lock, when the put has to wait for
  // room.
  bool Put(const net::Context& ctx, batchFile f, const std::function<void()>& beforeWait = {});

  enum class Got { kFiles, kClosed, kCanceled };
  // Moves the queued files, oldest first, into out (kFiles); kClosed once
  // the queue is closed and empty.
  Got TakeAll(const net::Context& ctx, std::vector<batchFile>& out);

  void Close();

 private:
  bool hasRoomFor(int64_t size) const;
  bool readyForTaker() const;

  std::vector<batchFile> items_;
  int64_t bytes_ = 0;
  int blockedPutters_ = 0;
  bool closed_ = false;
};

struct batchPipelineConfig {
  std::string spaceID;      // 16 bytes
  std::string spaceIDText;  // as the user gave it
  std::string dir;
  int maxFiles = 0;
  int parallel = 1;
  bool dryRun = false;
  std::shared_ptr<batchMemoryClient> client;
  std::string apiKey;  // sent with every call
  std::optional<v1::ChunkingConfig> chunkingConfig;
  bool extractPageImages = true;
  std::shared_ptr<eventQueue> eventCh;
  std::shared_ptr<pollerQueue> pollerInputCh;  // null when not following
  std::shared_ptr<logWriter> logger;           // null without --log-file
};

// Runs scanner, batcher and uploader; returns the first scanner or worker
// error that is not a cancellation. Closes the poller input queue at the end.
Status runBatchPipeline(const net::Context& ctx, const batchPipelineConfig& cfg);

// The stages, for tests.
Status scanFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files);
// beforePut, when given, runs before each batch is handed to the workers.
void batchFiles(const net::Context& ctx, const batchPipelineConfig& cfg, fileQueue& files,
                Chan<uploadBatch>& batches, const std::function<void()>& beforePut = {});
Status processBatch(const net::Context& ctx, const batchPipelineConfig& cfg, uploadBatch batch);

struct memoryPollerConfig {
  std::shared_ptr<batchMemoryClient> client;
  std::string apiKey;  // sent with every call
  std::shared_ptr<eventQueue> eventCh;
  std::shared_ptr<pollerQueue> inputCh;
  bool includeFollow = true;
  std::chrono::milliseconds interval = batchPollInterval();
};

// Follows the tracked memories until every one has a final status after the
// input queue closed (then reports done and ends), until following gives up,
// or until the run is cancelled.
void runMemoryPoller(const net::Context& ctx, const memoryPollerConfig& cfg);

}  // namespace velmora::commands::memory
