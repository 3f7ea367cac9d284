// Printing the event stream of a retrieval in its three formats:
//   "stream": a running commentary in boxes, printed as each event arrives;
//   "json":   one document of everything received, printed at the end;
//   "table":  abstracts and warnings as they arrive, a table of the retrieved
//             items at the end.
// Each format is a renderer fed one event at a time, so the command can print
// while the stream runs; handle*Format drive a renderer over a stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/memory.pb.h"

namespace google::protobuf {
class Value;
}  // namespace google::protobuf

namespace velmora::commands::memory {

// One read of the retrieval stream: the next event, std::nullopt at the normal
// end of the stream, or an error. An error of kind ErrorKind::kCanceled is
// the search's cancellation (the user's interrupt); the command adapts its
// stream so that a cancelled call context reads that way.
using RetrieveReceiveFunc = std::function<Result<std::optional<v1::RetrieveMemoryEvent>>()>;

using RetrieveClock = std::function<std::chrono::steady_clock::time_point()>;

struct RetrieveRenderOptions {
  bool debug = false;  // --debug: result-set boundaries and their timings
  RetrieveClock now = [] { return std::chrono::steady_clock::now(); };
};

// ---- small formatters ---------------------------------------------------------

// The canonical UUID text of 16 bytes, else "<invalid-uuid:HEX>".
std::string formatChunkUUID(std::string_view id);
std::string formatResultSetUUID(std::string_view id);

// The label of a status code ("Vector Search Partial"; "Status Code 42" for a
// number without one).
std::string formatStatusCode(int code);

// The page indexes a chunk was taken from, read from its metadata.
struct retrieveChunkPageAttribution {
  std::optional<int32_t> start;
  std::optional<int32_t> end;
};
retrieveChunkPageAttribution parseRetrieveChunkPageAttribution(const v1::MemoryChunk* chunk);
// A whole, finite number from 0 to 2147483647; anything else gives none.
std::optional<int32_t> parseRetrieveChunkMetadataIndex(const google::protobuf::Value* value);
// "3-5", "3" or "" (the table's PAGE IDX column).
std::string formatRetrieveChunkPageIndexDisplay(const v1::MemoryChunk* chunk);
// "Page indexes: 3-5", "Page index: 3" or "".
std::string formatRetrieveChunkPageSummary(const v1::MemoryChunk* chunk);

// ---- renderers ------------------------------------------------------------------

// The stream format. Start() prints the heading; OnEvent prints one event;
// Completed() or Cancelled() prints the closing line.
class StreamFormatRenderer {
 public:
  StreamFormatRenderer(std::ostream& out, RetrieveRenderOptions opts = {});
  void Start();
  void OnEvent(const v1::RetrieveMemoryEvent& event);
  void Completed();
  void Cancelled();

  int chunkCount() const { return chunks_; }
  int abstractCount() const { return abstracts_; }

 private:
  void onAbstract(const v1::RetrieveMemoryEvent::AbstractReply& reply);
  void onStatus(const v1::VelmoraStatus& status);
  void onMemoryDefinition(const v1::Memory& memory);
  void onBoundary(const v1::RetrieveMemoryEvent::ResultSetBoundary& boundary);
  void onChunk(const v1::RetrieveMemoryEvent::RetrievedItem::ChunkReference& ref);
  std::string elapsed() const;

  std::ostream& out_;
  RetrieveRenderOptions opts_;
  std::chrono::steady_clock::time_point start_;
  int chunks_ = 0;
  int abstracts_ = 0;
  std::vector<v1::Memory> memories_;
  std::map<std::string, std::chrono::steady_clock::time_point> setStarts_;
  std::map<std::string, std::string> stageNames_;
};

// The table format: abstracts and statuses print at once; Completed() prints
// the table of the retrieved items.
class TableFormatRenderer {
 public:
  explicit TableFormatRenderer(std::ostream& out);
  void OnEvent(const v1::RetrieveMemoryEvent& event);
  void Completed();
  void Cancelled();

 private:
  std::ostream& out_;
  std::vector<v1::RetrieveMemoryEvent::RetrievedItem> items_;
};

// The JSON format: collects what arrives; Completed() prints the document.
class JSONFormatCollector {
 public:
  explicit JSONFormatCollector(std::ostream& out);
  void OnEvent(const v1::RetrieveMemoryEvent& event);
  // Fails with "error formatting JSON: %w" when a value has no JSON form.
  Status Completed();
  void Cancelled();

  // The document with keys "abstract", "memories", "retrieved", "statuses"
  // (null for a kind of which nothing arrived), followed by a line break.
  Result<std::string> Document() const;

 private:
  std::ostream& out_;
  std::vector<v1::RetrieveMemoryEvent::AbstractReply> abstracts_;
  std::vector<v1::Memory> memories_;
  std::vector<v1::RetrieveMemoryEvent::RetrievedItem> retrieved_;
  std::vector<v1::VelmoraStatus> statuses_;
};

// ---- driving a stream -------------------------------------------------------------

// Reads the stream to its end and prints it in the named format ("stream",
// "json" or "table", exactly); any other name fails with
// "unsupported format: %s". A stream failure other than the end or a
// cancellation fails with "stream error: %w" after what was printed so far;
// a cancellation prints the format's cancellation line and succeeds.
Status handleRetrieveStream(std::ostream& out, const RetrieveReceiveFunc& receive,
                            std::string_view format, const RetrieveRenderOptions& opts = {});
Status handleStreamFormat(std::ostream& out, const RetrieveReceiveFunc& receive,
                          const RetrieveRenderOptions& opts = {});
Status handleJSONFormat(std::ostream& out, const RetrieveReceiveFunc& receive);
Status handleTableFormat(std::ostream& out, const RetrieveReceiveFunc& receive);

}  // namespace velmora::commands::memory
