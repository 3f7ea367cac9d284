/*
 * Turns a retrieval's event stream into terminal text, a JSON document or a table.
 * handleRetrieveStream picks a driver by format name; the driver builds one renderer and hands it
 * to Drain, which pulls events until the stream ends, is cancelled or fails. The stream renderer
 * prints as events come and keeps counts, set start times and stage names for later lines, while
 * the table and JSON renderers hold items back until Completed(). A renderer serves one search:
 * events go in first, then one closing call, Completed() or Cancelled(), and neither after a
 * failure.
 */
#include "commands/memory/retrieve_render.h"

#include <cmath>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "base/display_width.h"
#include "base/duration.h"
#include "base/text.h"
#include "commands/memory/memory_ids.h"
#include "commands/memory/plain_record_json.h"

namespace velmora::commands::memory {
namespace {

using Event = v1::RetrieveMemoryEvent;
using ChunkReference = v1::RetrieveMemoryEvent::RetrievedItem::ChunkReference;

constexpr int kWrapWidth = 78;
constexpr std::string_view kBoxPrefix = "│  ";
constexpr std::string_view kCancelledByUser = "Search cancelled by user\n";

// A score with two decimals; NaN and infinities as "NaN", "+Inf", "-Inf".
std::string Fixed2(double v) {
  // fmt would write these as "nan" and "inf", so both are spelled out before the number is
  // formatted.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

// Rounded to the millisecond, halves away from zero.
std::chrono::nanoseconds RoundToMillisecond(std::chrono::nanoseconds d) {
  constexpr int64_t ms = 1'000'000;  // nanoseconds per millisecond
  int64_t n = d.count();
  // Integer division truncates toward zero, so half a millisecond is added first: 1'500'000 ns
  // becomes 2 ms and 1'499'999 ns becomes 1 ms. Negative values are negated, rounded and negated
  // back, which makes -1'500'000 ns come out as -2 ms.
  n = n >= 0 ? (n + ms / 2) / ms * ms : -((-n + ms / 2) / ms * ms);
  return std::chrono::nanoseconds(n);
}

// Pads with blanks to `width` terminal cells. Longer texts stay whole.
std::string PadRight(std::string_view s, size_t width) {
  return base::PadRight(s, static_cast<int>(width));
}

// Server text shortened by its byte rule at a whole character, then escaped,
// and kept to its column's width (base::CutCell).
std::string CutThenEscape(std::string_view text, int maxLen) { return base::CutCell(text, maxLen); }

// Details of a status in a fixed order.
std::map<std::string, std::string> SortedDetails(const v1::VelmoraStatus& status) {
  // A protobuf map has no defined iteration order; copying into std::map sorts by key, so the same
  // status prints the same way each time.
  return {status.details().begin(), status.details().end()};
}

// Tells an absent chunk from an empty one: ref.chunk() alone would return the default instance.
// The page formatters accept the null and give an empty text.
const v1::MemoryChunk* ChunkOf(const ChunkReference& ref) {
  return ref.has_chunk() ? &ref.chunk() : nullptr;
}

// The columns take 8 + 36 + 12 + 12 + 50 cells plus four blanks, 122 in all, the length of the
// rule under the heading; change both together. Padding never shortens, so callers must cut long
// values first or the row loses its alignment.
std::string TableRow(std::string_view type, std::string_view id, std::string_view relevance,
                     std::string_view page, std::string_view content) {
  return PadRight(type, 8) + " " + PadRight(id, 36) + " " + PadRight(relevance, 12) + " " +
         PadRight(page, 12) + " " + PadRight(content, 50) + "\n";
}

bool IsCancellation(const Error& err) { return err.kind() == ErrorKind::kCanceled; }

// Reads every event into `onEvent`. Returns true at the normal end, false on
// cancellation, or the stream's failure.
Result<bool> Drain(const RetrieveReceiveFunc& receive,
                   const std::function<void(const Event&)>& onEvent) {
  // The outer Result carries failure or cancellation, the inner optional the end of the stream.
  // Cancellation is turned into a plain false here, so callers see an error only for a real
  // failure, already prefixed with "stream error".
  while (true) {
    auto next = receive();
    if (!next) {
      if (IsCancellation(next.error())) return false;
      return WrapErr("stream error", next.error());
    }
    if (!next->has_value()) return true;
    // The reference points into `next`, which dies with this pass of the loop, so onEvent must
    // copy whatever it wants to keep.
    const Event& event = **next;
    // An event with no payload is skipped and reading goes on; it does not count as the end.
    if (event.event_case() == Event::EVENT_NOT_SET) continue;
    onEvent(event);
  }
}

}  // namespace

// ---- small formatters ---------------------------------------------------------

std::string formatChunkUUID(std::string_view id) { return formatMemoryUUID(id); }
std::string formatResultSetUUID(std::string_view id) { return formatMemoryUUID(id); }

// The numbering has gaps, and a code without a case falls to the default with its number, so 4
// gives "Status Code 4". A new code therefore still prints before it gets a label here.
std::string formatStatusCode(int code) {
  switch (code) {
    case 0:
      return "Unknown";
    case 3:
      return "Invalid Argument";
    case 5:
      return "Not Found";
    case 7:
      return "Permission Denied";
    case 9:
      return "Failed Precondition";
    case 1000:
      return "Embedder Failed";
    case 1001:
      return "Embedder Unavailable";
    case 1002:
      return "Embedder Timeout";
    case 2000:
      return "Vector Search Failed";
    case 2001:
      return "Vector Search Partial";
    case 2002:
      return "Vector Search Timeout";
    case 3000:
      return "Space Inaccessible";
    case 3001:
      return "Space Not Found";
    case 3002:
      return "Space No Embedders";
    case 4000:
      return "Chunk Not Found";
    case 4001:
      return "Memory Load Failed";
    case 4002:
      return "Memory Content Unavailable";
    case 5000:
      return "Reranking Failed";
    case 5001:
      return "Summarization Failed";
    case 5002:
      return "Summarization Timeout";
    case 6000:
      return "Rate Limited";
    case 6001:
      return "Resource Exhausted";
    case 6002:
      return "Configuration Error";
    case 7000:
      return "LLM Capability Inferred";
    case 9000:
      return "Feature Disabled";
    default:
      return fmt::format("Status Code {}", code);
  }
}

std::optional<int32_t> parseRetrieveChunkMetadataIndex(const google::protobuf::Value* value) {
  if (value == nullptr || value->kind_case() != google::protobuf::Value::kNumberValue) {
    return std::nullopt;
  }
  const double v = value->number_value();
  // The range is checked before the cast because converting an out-of-range double to int32_t is
  // undefined. 3.0 passes as 3, while 3.5, -1 and NaN give none.
  if (!std::isfinite(v) || v < 0 || v > 2147483647.0 || std::trunc(v) != v) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Each index is read on its own, so a missing or malformed one leaves the other usable. A null
// chunk or one without metadata gives both empty.
retrieveChunkPageAttribution parseRetrieveChunkPageAttribution(const v1::MemoryChunk* chunk) {
  retrieveChunkPageAttribution out;
  if (chunk == nullptr || !chunk->has_metadata() || chunk->metadata().fields().empty()) {
    return out;
  }
  const auto& fields = chunk->metadata().fields();
  if (auto it = fields.find("source_page_start_index"); it != fields.end()) {
    out.start = parseRetrieveChunkMetadataIndex(&it->second);
  }
  if (auto it = fields.find("source_page_end_index"); it != fields.end()) {
    out.end = parseRetrieveChunkMetadataIndex(&it->second);
  }
  return out;
}

std::string formatRetrieveChunkPageIndexDisplay(const v1::MemoryChunk* chunk) {
  const auto pages = parseRetrieveChunkPageAttribution(chunk);
  // Start 3 and end 5 give "3-5"; 4 and 4 fall through to a single "4"; with only one index
  // present, that one is shown.
  if (pages.start && pages.end && *pages.start != *pages.end) {
    return fmt::format("{}-{}", *pages.start, *pages.end);
  }
  if (pages.start) return std::to_string(*pages.start);
  if (pages.end) return std::to_string(*pages.end);
  return "";
}

// Makes the same choices as formatRetrieveChunkPageIndexDisplay, with a label in front. An empty
// result tells onChunk to leave the page part out.
std::string formatRetrieveChunkPageSummary(const v1::MemoryChunk* chunk) {
  const auto pages = parseRetrieveChunkPageAttribution(chunk);
  if (pages.start && pages.end && *pages.start != *pages.end) {
    return fmt::format("Page indexes: {}-{}", *pages.start, *pages.end);
  }
  if (pages.start) return fmt::format("Page index: {}", *pages.start);
  if (pages.end) return fmt::format("Page index: {}", *pages.end);
  return "";
}

// ---- stream format ----------------------------------------------------------------

StreamFormatRenderer::StreamFormatRenderer(std::ostream& out, RetrieveRenderOptions opts)
    : out_(out), opts_(std::move(opts)) {
  // Set here too, so that elapsed() has a starting point even if Start() is not called. The clock
  // is read through opts_, since the parameter has been moved from.
  start_ = opts_.now();
}

void StreamFormatRenderer::Start() {
  start_ = opts_.now();
  out_ << "Searching memories...\n\n";
  // The first read may wait on the server; flushing shows the heading before that.
  out_.flush();
}

std::string StreamFormatRenderer::elapsed() const {
  return base::FormatDurationPlain(RoundToMillisecond(opts_.now() - start_));
}

// Flushes after each event so that output keeps pace with the stream instead of sitting in a
// buffer. A retrieved item with neither chunk nor memory prints nothing.
void StreamFormatRenderer::OnEvent(const Event& event) {
  switch (event.event_case()) {
    case Event::kAbstractReply:
      onAbstract(event.abstract_reply());
      break;
    case Event::kStatus:
      onStatus(event.status());
      break;
    case Event::kMemoryDefinition:
      onMemoryDefinition(event.memory_definition());
      break;
    case Event::kResultSetBoundary:
      onBoundary(event.result_set_boundary());
      break;
    case Event::kRetrievedItem: {
      const auto& item = event.retrieved_item();
      if (item.has_chunk()) {
        onChunk(item.chunk());
      } else if (item.has_memory()) {
        out_ << "Found memory: " << formatMemoryUUID(item.memory().memory_id()) << "\n";
      }
      break;
    }
    case Event::EVENT_NOT_SET:
      return;
  }
  out_.flush();
}

void StreamFormatRenderer::onAbstract(const Event::AbstractReply& reply) {
  // A blank line sets the box off from chunks or memory lines printed before it.
  if (chunks_ > 0 || !memories_.empty()) out_ << "\n";
  out_ << "┌─ Abstract (relevance: " << Fixed2(reply.relevance_score()) << ")\n";
  // Escaping comes before wrapping, so lines are measured as they will be printed and the box
  // prefix is not itself escaped.
  out_ << "│\n"
       << base::wrapText(base::EscapeControls(reply.text(), true), kWrapWidth, kBoxPrefix) << "\n";
  out_ << "└─\n";
  ++abstracts_;
}

// Message, keys and values are server text and pass through EscapeControls, so control characters
// in them do not reach the terminal raw. A status changes no counter and does not end the search.
void StreamFormatRenderer::onStatus(const v1::VelmoraStatus& status) {
  out_ << "WARNING " << formatStatusCode(status.code()) << ": "
       << base::EscapeControls(status.message()) << "\n";
  for (const auto& [key, value] : SortedDetails(status)) {
    out_ << "   " << base::EscapeControls(key) << ": " << base::EscapeControls(value) << "\n";
  }
}

void StreamFormatRenderer::onMemoryDefinition(const v1::Memory& memory) {
  // In this renderer the list serves only to tell onAbstract that something was printed before it.
  memories_.push_back(memory);
  out_ << "Memory " << formatMemoryUUID(memory.memory_id()) << " loaded\n";
}

// Printing depends on --debug, but the bookkeeping below it does not, because onChunk needs the
// stage names in either mode. A kind other than BEGIN is handled as the end of the set.
void StreamFormatRenderer::onBoundary(const Event::ResultSetBoundary& boundary) {
  const std::string id = formatResultSetUUID(boundary.result_set_id());
  const bool begin = boundary.kind() == Event::ResultSetBoundary::BEGIN;
  if (opts_.debug) {
    const std::string shortID = base::truncateString(id, 8);
    if (begin) {
      std::string stage =
          boundary.stage_name().empty() ? "" : fmt::format(" [{}]", boundary.stage_name());
      std::string expecting = boundary.expected_items() == 0
                                  ? ""
                                  : fmt::format(" (expecting {} items)", boundary.expected_items());
      // The start time is looked up here, before the END bookkeeping below erases it. An END whose
      // BEGIN was not seen prints without a duration.
      out_ << "RESULT SET " << shortID << " BEGIN" << stage << expecting << "\n";
    } else if (auto it = setStarts_.find(id); it != setStarts_.end()) {
      out_ << "RESULT SET " << shortID << " END (took "
           << base::FormatDurationPlain(RoundToMillisecond(opts_.now() - it->second)) << ")\n";
    } else {
      out_ << "RESULT SET " << shortID << " END\n";
    }
  }
  if (begin) {
    // Keyed by the formatted id, the same text onChunk looks up. A repeated BEGIN restarts the
    // timing.
    setStarts_[id] = opts_.now();
    if (!boundary.stage_name().empty()) stageNames_[id] = boundary.stage_name();
  } else {
    // Only the start time is dropped; the stage name stays, so a chunk arriving after its set's
    // END still shows its stage.
    setStarts_.erase(id);
  }
}

void StreamFormatRenderer::onChunk(const ChunkReference& ref) {
  const v1::MemoryChunk& chunk = ref.chunk();  // the empty chunk when absent
  if (chunks_ > 0) out_ << "\n";
  const std::string setID = formatResultSetUUID(ref.result_set_id());
  // A chunk whose set had no BEGIN, or one without a stage name, is shown as "unknown-stage".
  auto stage = stageNames_.find(setID);
  out_ << "┌─ [src: memory[" << ref.memory_index()
       << "] | stage: " << (stage == stageNames_.end() ? "unknown-stage" : stage->second)
       << " | relevance: " << Fixed2(ref.relevance_score()) << "]\n";
  // The order matters: the text is cut to its limit first, then escaped, then wrapped. Escaping
  // first would let the cut fall inside an escape and count escapes against the limit of 200.
  out_ << "│\n"
       << base::wrapText(
              base::EscapeControls(base::truncateStringWithInfo(chunk.chunk_text(), 200), true),
              kWrapWidth, kBoxPrefix)
       << "\n";

  // A canonical UUID is 36 characters and fits whole; the limit shortens only the longer
  // "<invalid-uuid:...>" form.
  std::string info = "Chunk ID: " + base::truncateString(formatChunkUUID(chunk.chunk_id()), 36);
  if (opts_.debug && !ref.result_set_id().empty()) {
    // The size check guards the subtraction: it is unsigned, so a text shorter than 5 would wrap
    // to a huge offset and make substr throw. A 36-character id shows its characters from offset
    // 31 on.
    info += setID.size() < 5 ? " | Result set: " + setID
                             : " | Result set: ..." + setID.substr(setID.size() - 5);
  }
  if (std::string pages = formatRetrieveChunkPageSummary(ChunkOf(ref)); !pages.empty()) {
    info += " | " + pages;
  }
  out_ << "│\n└─ [" << info << "]\n";
  ++chunks_;
}

// The totals cover chunks and abstracts; items that were whole memories are printed as they arrive
// but not counted.
void StreamFormatRenderer::Completed() {
  out_ << fmt::format("\nSearch completed. Found {} chunks and {} abstracts in {}.\n", chunks_,
                      abstracts_, elapsed());
  out_.flush();
}

void StreamFormatRenderer::Cancelled() {
  out_ << fmt::format(
      "\nSearch cancelled after {}. Found {} chunks and {} abstracts before cancellation.\n",
      elapsed(), chunks_, abstracts_);
  out_.flush();
}

// ---- table format -----------------------------------------------------------------

TableFormatRenderer::TableFormatRenderer(std::ostream& out) : out_(out) {}

// Items are copied and held so that the table comes out in one block, after any abstracts and
// statuses. Set boundaries and memory definitions leave no trace in this format.
void TableFormatRenderer::OnEvent(const Event& event) {
  switch (event.event_case()) {
    case Event::kAbstractReply:
      out_ << "Abstract (" << Fixed2(event.abstract_reply().relevance_score())
           << "): " << base::EscapeControls(event.abstract_reply().text()) << "\n";
      out_.flush();
      break;
    case Event::kStatus:
      out_ << "Status - " << formatStatusCode(event.status().code()) << ": "
           << base::EscapeControls(event.status().message()) << "\n";
      for (const auto& [key, value] : SortedDetails(event.status())) {
        out_ << "  " << base::EscapeControls(key) << ": " << base::EscapeControls(value) << "\n";
      }
      out_.flush();
      break;
    case Event::kRetrievedItem:
      items_.push_back(event.retrieved_item());
      break;
    default:
      break;
  }
}

void TableFormatRenderer::Completed() {
  // Looks at retrieved items alone; abstracts printed earlier do not count as results here.
  if (items_.empty()) {
    out_ << "No results found.\n";
    out_.flush();
    return;
  }
  out_ << "\n" << TableRow("TYPE", "ID", "RELEVANCE", "PAGE IDX", "CONTENT");
  // The sum of TableRow's column widths and the blanks between them.
  out_ << std::string(122, '-') << "\n";
  for (const auto& item : items_) {
    if (item.has_chunk()) {
      const ChunkReference& ref = item.chunk();
      std::string page = formatRetrieveChunkPageIndexDisplay(ChunkOf(ref));
      // Id and content are cut to their column widths here because TableRow only pads. "--" stands
      // for a chunk without page indexes.
      out_ << TableRow("Chunk", base::truncateString(formatChunkUUID(ref.chunk().chunk_id()), 36),
                       Fixed2(ref.relevance_score()), page.empty() ? "--" : page,
                       CutThenEscape(ref.chunk().chunk_text(), 50));
    } else if (item.has_memory()) {
      // A memory item has no score or pages to show, and its content type fills the CONTENT column
      // in place of text.
      out_ << TableRow("Memory",
                       base::truncateString(formatMemoryUUID(item.memory().memory_id()), 36), "N/A",
                       "--", CutThenEscape(item.memory().content_type(), 50));
    }
  }
  out_.flush();
}

// Items held so far are dropped: a cancelled search prints no table, only what already went out.
void TableFormatRenderer::Cancelled() {
  out_ << kCancelledByUser;
  out_.flush();
}

// ---- JSON format ------------------------------------------------------------------

JSONFormatCollector::JSONFormatCollector(std::ostream& out) : out_(out) {}

// Writes nothing; each kind goes to its own list in order of arrival. Set boundaries are not kept,
// so they do not appear in the document.
void JSONFormatCollector::OnEvent(const Event& event) {
  switch (event.event_case()) {
    case Event::kAbstractReply:
      abstracts_.push_back(event.abstract_reply());
      break;
    case Event::kRetrievedItem:
      retrieved_.push_back(event.retrieved_item());
      break;
    case Event::kMemoryDefinition:
      memories_.push_back(event.memory_definition());
      break;
    case Event::kStatus:
      statuses_.push_back(event.status());
      break;
    default:
      break;
  }
}

namespace {

// A list of records at depth 1, or null when there is none.
template <typename T>
Result<std::string> RecordList(const std::vector<T>& records) {
  // Records sit four blanks deep, matching the depth of 2 passed to the formatter, and the closing
  // bracket two deep, level with the member's key. The first record that cannot be formatted ends
  // the list with its error.
  if (records.empty()) return std::string("null");
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    auto one = formatPlainRecordJSON(records[i], 2);
    if (!one) return one;
    out += *one;
  }
  out += "\n  ]";
  return out;
}

}  // namespace

Result<std::string> JSONFormatCollector::Document() const {
  std::string out = "{";
  // The array order is the key order of the document. All four lists are built before the first is
  // checked; if several fail, the error of the earliest key is returned.
  const std::pair<const char*, Result<std::string>> members[] = {
      {"abstract", RecordList(abstracts_)},
      {"memories", RecordList(memories_)},
      {"retrieved", RecordList(retrieved_)},
      {"statuses", RecordList(statuses_)},
  };
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!value) return std::unexpected(value.error());
    // The separator goes in front of each member but the first, so no comma trails the last one.
    out += first ? "\n  \"" : ",\n  \"";
    first = false;
    out += key;
    out += "\": ";
    out += *value;
  }
  out += "\n}\n";
  return out;
}

// The document is built whole before anything is written, so a formatting failure leaves no
// partial JSON on the output.
Status JSONFormatCollector::Completed() {
  auto doc = Document();
  if (!doc) return WrapErr("error formatting JSON", doc.error());
  out_ << *doc;
  out_.flush();
  return Ok();
}

// Prints the plain cancellation line instead of a document; what was collected is discarded, and
// this output is not JSON.
void JSONFormatCollector::Cancelled() {
  out_ << kCancelledByUser;
  out_.flush();
}

// ---- driving a stream -------------------------------------------------------------

Status handleStreamFormat(std::ostream& out, const RetrieveReceiveFunc& receive,
                          const RetrieveRenderOptions& opts) {
  StreamFormatRenderer r(out, opts);
  r.Start();
  auto ended = Drain(receive, [&](const Event& e) { r.OnEvent(e); });
  // `!ended` tests for a failed Result, while `*ended` below is the bool inside it: true for a
  // normal end, false for a cancellation. On failure the partial output is flushed and no closing
  // line is printed.
  if (!ended) {
    out.flush();
    return std::unexpected(ended.error());
  }
  *ended ? r.Completed() : r.Cancelled();
  return Ok();
}

Status handleJSONFormat(std::ostream& out, const RetrieveReceiveFunc& receive) {
  JSONFormatCollector c(out);
  auto ended = Drain(receive, [&](const Event& e) { c.OnEvent(e); });
  // No flush is needed, as the collector has written nothing at this point.
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) {
    c.Cancelled();
    return Ok();
  }
  return c.Completed();
}

Status handleTableFormat(std::ostream& out, const RetrieveReceiveFunc& receive) {
  TableFormatRenderer r(out);
  auto ended = Drain(receive, [&](const Event& e) { r.OnEvent(e); });
  // Abstracts and statuses already printed stay on the output, but the items held for the table
  // are lost with the renderer.
  if (!ended) {
    out.flush();
    return std::unexpected(ended.error());
  }
  *ended ? r.Completed() : r.Cancelled();
  return Ok();
}

// The name is matched exactly, so "JSON" is refused, and an unknown name fails before the first
// event is read. Only the stream format uses opts.
Status handleRetrieveStream(std::ostream& out, const RetrieveReceiveFunc& receive,
                            std::string_view format, const RetrieveRenderOptions& opts) {
  if (format == "table") return handleTableFormat(out, receive);
  if (format == "stream") return handleStreamFormat(out, receive, opts);
  if (format == "json") return handleJSONFormat(out, receive);
  return Failf("unsupported format: {}", format);
}

}  // namespace velmora::commands::memory
