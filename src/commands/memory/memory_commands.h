// The commands of the `memory` group and the replaceable collaborators their
// handlers reach the server through.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/memory_service.h"
#include "base/error.h"
#include "commands/shared/chunking_flags.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::net {
class Context;
struct Options;
}  // namespace velmora::net

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace velmora::commands::memory {

using shared::ChunkingFlagSet;
using shared::NewChunkingFlagSet;

// `memory create` and `memory create-batch` share the chunking flag set of
// the memory group they belong to: each group makes a fresh one and hands it
// to both commands, which keep it.

// ---- memory create -------------------------------------------------------------

struct createMemoryBuildResult {
  v1::CreateMemoryRequest request;
  bool historyRequested = false;
  bool extractPageImages = true;
};

// The create command with its own flags, the chunking flags of chunking for
// the argument list args, and --space-id required; its flag values live with
// the command.
std::unique_ptr<cli::Command> newCreateMemoryCommand(std::shared_ptr<ChunkingFlagSet> chunking,
                                                     const std::vector<std::string>& args);

void writeCreateMemorySuccessOutput(std::ostream& out, const v1::Memory& memory,
                                    bool extractPageImages, bool historyRequested);

// ---- memory get ----------------------------------------------------------------

// The two operations `memory get` needs.
class getMemoryClient {
 public:
  virtual ~getMemoryClient() = default;
  virtual Result<std::unique_ptr<v1::Memory>> GetMemory(const net::Context& ctx,
                                                        const v1::GetMemoryRequest& req) = 0;
  virtual Result<std::unique_ptr<api::MemoryServiceGetMemoryContentClientStream>> GetMemoryContent(
      const net::Context& ctx, const v1::GetMemoryContentRequest& req) = 0;
};
// The client of the command's environment, without a whole-request time limit.
Result<std::unique_ptr<getMemoryClient>> newGetMemoryClient(cli::Command& cmd);

// What the content frames are read from.
class memoryDownloadStream {
 public:
  virtual ~memoryDownloadStream() = default;
  virtual Result<std::unique_ptr<v1::GetMemoryContentResponse>> Receive() = 0;
};

// The threads that hash and write a download's frames while the next ones
// are received (memory_get_frames.h).
class memoryFrameWriter;

// Copies the content frames after the metadata message to out through
// writer (started, not yet begun), checking offsets, frame sizes, the total
// length and the SHA-256 digest while earlier frames are written; the last
// frame is handed over only after the stream ended and the digest matched.
// A failed write comes first: the frames after it were received later.
Status copyMemoryDownload(const net::Context& ctx, std::ostream& out, memoryDownloadStream& stream,
                          const v1::Memory& memory, const net::Options& opts,
                          memoryFrameWriter& writer);
Error memoryDownloadError(const net::Context& ctx, const Error& err, const net::Options& opts);
Status writeMemoryBytes(std::ostream& out, std::string_view data);
std::string memoryDownloadFilename(const v1::Memory& memory);
// Writes the destination through a temporary file in its directory that is
// renamed onto it only when download succeeded; the temporary file is gone
// afterwards whatever happened. An existing destination that is not a regular
// file is refused; a symbolic link is followed. A name the server chose never
// replaces an existing file. renameDelay is state::StagingRenameDelay's.
Status writeMemoryDownloadFile(const std::string& path,
                               const std::function<Status(std::ostream&)>& download,
                               bool serverChosenName = false, bool allowUnnamed = true,
                               std::chrono::milliseconds renameDelay = {});
std::string formatMemoryMetadata(const v1::Memory& memory);

// ---- memory delete -------------------------------------------------------------

enum deleteMode { deleteModeByIDs = 0, deleteModeByFilter = 1 };

struct deleteRequestPlan {
  deleteMode mode = deleteModeByIDs;
  std::vector<v1::DeleteMemorySelector> selectors;
  std::vector<std::string> selectorLabels;
  std::string sampleID;
};

struct deleteResultSummary {
  int successCount = 0;
  int failureCount = 0;
  std::vector<std::string> failureMessages;
};

struct deleteCommandDependencies {
  std::function<Result<bool>(const std::string& question)> prompt;
  std::function<Result<std::unique_ptr<v1::BatchDeleteMemoryResponse>>(
      const v1::BatchDeleteMemoryRequest&, const std::string& resourceID)>
      invoke;
  std::ostream* stdout_ = nullptr;
  std::ostream* stderr_ = nullptr;
};

std::unique_ptr<cli::Command> newDeleteMemoryCommand();
Result<v1::ProcessingStatus> parseDeleteStatus(const std::string& text);
deleteResultSummary summarizeDeleteResults(
    const google::protobuf::RepeatedPtrField<v1::DeleteResult>& results,
    const std::vector<std::string>& labels, bool requirePositiveCount);

}  // namespace velmora::commands::memory
