/*
 * Implements the command that lists the memories of a space, one page per run. Flags are parsed
 * into a ListOptions, checked, and turned into a request; the reply stays encoded, and
 * shownRecords picks the indexes of the records to print. The writers then decode those records
 * again by index, one at a time, which keeps memory use low at the price of repeated decoding.
 * Filters on label, type and creator, the local ordering and the cut to the limit work on the
 * fetched page alone, so they say nothing about later pages. A trailer ends the output, with the
 * command for the next page if the server sent a token.
 */
#include "commands/memory/list_cmd.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/timestamp.pb.h>

#include "api/memory_service.h"
#include "api/registry.h"
#include "base/display_width.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/memory/history_render.h"
#include "commands/memory/memory_common.h"
#include "commands/memory/memory_ids.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::memory {
namespace {

using cli::Args;
using cli::Command;

// The names are lower case because validateSortBy lowers its input before the lookup. The ordered
// set also fixes the order in which the error message lists them.
const std::set<std::string>& allowedMemorySortFields() {
  static const std::set<std::string> kFields = {"created_at", "updated_at", "content_type",
                                                "processing_status"};
  return kFields;
}

// Targets of the flag parser. A value here does not tell whether its flag was given, so code that
// needs to know asks cmd.Changed; maxResults, for instance, is 0 when absent, yet an explicit 0 is
// an error.
struct ListOptions {
  std::string spaceID;
  std::string status;
  std::string filter;
  int32_t maxResults = 0;
  std::string nextToken;
  std::string sortBy;
  std::string sortOrder;
  std::vector<std::string> labels;
  std::string contentType;
  std::string createdBy;
  std::string format = "table";
  bool noTrunc = false;
  bool quiet = false;
  bool includeHistory = false;
  bool noHistory = false;
};

std::string statusName(int value) { return api::String(static_cast<v1::ProcessingStatus>(value)); }

// Terminal cells of s.
size_t cellWidth(std::string_view s) { return static_cast<size_t>(base::DisplayWidth(s)); }

std::string padRight(std::string_view s, size_t width) {
  return base::PadRight(s, static_cast<int>(width));
}

std::string padLeft(std::string_view s, size_t width) {
  return base::PadLeft(s, static_cast<int>(width));
}

// The two columns that grow with their content. The starting values are the lengths of their
// headings, "CONTENT TYPE" and "IMG"; the other widths are fixed in tableLine.
struct TableWidths {
  size_t contentType = 12;
  size_t img = 3;
};

std::string tableLine(const TableWidths& w, std::string_view id, std::string_view ct,
                      std::string_view size, std::string_view created, std::string_view status,
                      std::string_view img, std::string_view filename) {
  // The header and the rows both pass through here, which keeps them aligned. 36 is the length of
  // a UUID in text form, and 12 fits both date forms of formatMemoryTableTimestamp. The file name
  // comes last and unpadded, so its length moves no other column.
  return fmt::format("{} {} {} {} {} {} {}", padRight(id, 36), padRight(ct, w.contentType),
                     padLeft(size, 10), padRight(created, 12), padRight(status, 12),
                     padLeft(img, w.img), filename);
}

// Nanos count forward from the second, also before 1970, so comparing seconds first and nanos on a
// tie gives the order in time.
bool sameTimeLess(const google::protobuf::Timestamp& a, const google::protobuf::Timestamp& b) {
  return a.seconds() != b.seconds() ? a.seconds() < b.seconds() : a.nanos() < b.nanos();
}

// Repeats the flags the user gave, so that the next page is asked for and shown in the same way.
// The space and the token are written by writeTrailer; a --next-token of this run is left out
// because the new token replaces it. A new flag that affects the listing has to be added here too,
// or it is lost from the second page on.
void appendMemoryListFlags(Command& cmd, const ListOptions& o, std::ostream& out) {
  auto flagValue = [&](const char* name) {
    const cli::Flag* f = cmd.LookupFlag(name);
    return f != nullptr && f->value ? f->value->String() : std::string();
  };
  auto value = [](std::string_view v) { return base::ShellHintValue(v); };
  if (cmd.Changed("max-results")) out << fmt::format(" --max-results {}", o.maxResults);
  if (cmd.Changed("status")) out << " --status " << value(o.status);
  if (cmd.Changed("filter")) out << " --filter " << value(o.filter);
  if (cmd.Changed("sort-by")) out << " --sort-by " << value(o.sortBy);
  if (cmd.Changed("sort-order")) out << " --sort-order " << value(o.sortOrder);
  if (cmd.Changed("format")) out << " --format " << value(o.format);
  if (cmd.Changed("label")) {
    // One --label per entry, matching how the flag may be repeated.
    for (const auto& l : o.labels) out << " --label " << value(l);
  }
  if (cmd.Changed("type")) out << " --type " << value(o.contentType);
  if (cmd.Changed("created-by")) out << " --created-by " << value(o.createdBy);
  for (const char* name : {"include-history", "no-history"}) {
    if (!cmd.Changed(name)) continue;
    std::string v = flagValue(name);
    // An explicit false is a choice of its own for this pair, so it is written as
    // `--include-history=false` and not dropped.
    out << (v == "true" ? fmt::format(" --{}", name) : fmt::format(" --{}={}", name, v));
  }
  // For these two, false equals the default, so an explicit false needs no mention.
  if (cmd.Changed("no-trunc") && o.noTrunc) out << " --no-trunc";
  if (cmd.Changed("quiet") && o.quiet) out << " --quiet";
}

// The page's call, read record by record: however long the page, no more
// than one record is decoded at a time.
Result<net::RecordReply> listRecords(const net::RPCClient& client, const net::Context& ctx,
                                     const v1::ListMemoriesRequest& req) {
  const net::CallSpec& spec = api::memoryServiceListMemoriesSpec.Get();
  // Without a schema there is no call to make; the error names the procedure.
  if (spec.schema == nullptr) {
    return std::unexpected(api::unknownProcedure(api::memoryServiceListMemoriesSpec));
  }
  // The field number selects the repeated field whose elements become the records, and the default
  // instance gives the message type that reply->Page() is later cast to. The two must stay in step
  // with that cast in runListMemories.
  return client.CallUnaryRecords(ctx, spec, req, v1::ListMemoriesResponse::default_instance(),
                                 v1::ListMemoriesResponse::kMemoriesFieldNumber);
}

// Whether the client-side filters (labels, content type, creator) drop a
// record; empty when none is given.
using MemoryFilter = std::function<bool(const v1::Memory&)>;

Result<MemoryFilter> clientFilter(Command& cmd, const ListOptions& o) {
  // The empty function matters to shownRecords: it lets a page without local ordering be shown
  // without decoding anything for the selection.
  if (o.labels.empty() && !cmd.Changed("type") && !cmd.Changed("created-by")) {
    return MemoryFilter();
  }
  std::map<std::string, std::string> labels;
  for (const auto& l : o.labels) {
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". An empty value is
    // accepted.
    size_t eq = l.find('=');
    if (eq == std::string::npos) {
      return Failf("invalid label format: {} (should be key=value)", l);
    }
    // For a repeated key the last value wins: `env=dev` after `env=prod` leaves just `env=dev` to
    // match.
    labels[l.substr(0, eq)] = l.substr(eq + 1);
  }
  std::optional<std::string> creator;
  if (cmd.Changed("created-by")) {
    // Parsed once into raw bytes, the form in which created_by_id is compared below.
    auto id = base::uuidStringToBytes(o.createdBy);
    if (!id) return WrapErr("invalid created-by ID", id.error());
    creator = *id;
  }
  const bool byType = cmd.Changed("type");
  // Everything is captured by value because the function outlives the locals of this call.
  return MemoryFilter([labels = std::move(labels), creator = std::move(creator), byType,
                       type = o.contentType](const v1::Memory& m) {
    if (byType && m.content_type() != type) return true;
    if (creator && m.created_by_id() != *creator) return true;
    // Labels are joined by "and": one missing key or differing value drops the record, and so does
    // a record without metadata. Metadata values are compared in the text form that
    // structValueToString gives them.
    if (!labels.empty()) {
      if (!m.has_metadata()) return true;
      for (const auto& [k, v] : labels) {
        auto it = m.metadata().fields().find(k);
        if (it == m.metadata().fields().end()) return true;
        if (structValueToString(&it->second) != v) return true;
      }
    }
    return false;
  });
}

// What the page is shown as, from the checked flags: which records, in
// which order, and how.
struct ListView {
  MemoryFilter dropped;
  // The field the page is ordered by here ("" for the server's order).
  std::string order_by;
  bool desc = false;
  // Left empty, the whole page may be shown.
  std::optional<int> limit;  // --max-results
  std::string format;
  bool client_side = false;  // a client-side filter was given
};

// What a record is ordered by on the page: its creation time, or the text
// of its content type or status.
struct SortKey {
  // Tells an unset creation time from a real one at the epoch, since the getter returns a zero
  // time for both.
  bool has_time = false;
  google::protobuf::Timestamp time;
  std::string text;
};

// Copies out just the field that the order needs, so that shownRecords can reuse one message for
// all records and still compare them afterwards. A field not handled here gives equal keys, which
// leaves the order as it was.
SortKey sortKey(const v1::Memory& m, const std::string& orderBy) {
  if (orderBy == "created_at") return {.has_time = m.has_created_at(), .time = m.created_at()};
  if (orderBy == "content_type") return {.text = m.content_type()};
  // Statuses are ordered alphabetically by name, not by their enum number.
  if (orderBy == "processing_status") return {.text = statusName(m.processing_status())};
  return {};
}

bool sortKeyLess(const SortKey& a, const SortKey& b, const std::string& orderBy) {
  if (orderBy == "created_at") {
    // A record without a creation time counts as the earliest: first when ascending, last when
    // descending. Two such records compare as equal, which the sort requires of a valid ordering.
    if (a.has_time != b.has_time) return !a.has_time;
    return a.has_time && sameTimeLess(a.time, b.time);
  }
  return a.text < b.text;
}

// The records of the page to show, by their place on it, in the order
// shown: those the client-side filters keep, in the client's order where
// it has one, then cut to the limit. Records are decoded only where a
// filter or the order reads them.
Result<std::vector<int>> shownRecords(const net::RecordReply& page, const ListView& view) {
  const int limit = view.limit.value_or(page.Size());
  std::vector<int> shown;
  // With nothing to filter or order, the places are simply counted up: a limit of 20 gives 0 to 19
  // on a page of 50, and 0 to 6 on a page of 7.
  if (!view.dropped && view.order_by.empty()) {
    shown.resize(static_cast<size_t>(std::min(limit, page.Size())));
    std::iota(shown.begin(), shown.end(), 0);
    return shown;
  }
  struct Entry {
    int index;
    SortKey key;
  };
  std::vector<Entry> kept;
  v1::Memory m;
  for (int i = 0; i < page.Size(); ++i) {
    // In the server's order the records past the cut are not read.
    if (view.order_by.empty() && static_cast<int>(kept.size()) >= limit) break;
    // One record that cannot be decoded ends the whole selection with its error, so nothing has
    // been printed by then.
    VELMORA_TRY(page.DecodeRecord(i, &m));
    if (view.dropped && view.dropped(m)) continue;
    kept.push_back({i, view.order_by.empty() ? SortKey() : sortKey(m, view.order_by)});
  }
  // Descending swaps the arguments instead of reversing the result, so equal keys keep the
  // server's order both ways. Records 0, 1, 2 with the texts b, a, b come out as 1, 0, 2 ascending
  // and 0, 2, 1 descending.
  if (!view.order_by.empty()) {
    std::stable_sort(kept.begin(), kept.end(), [&](const Entry& a, const Entry& b) {
      return view.desc ? sortKeyLess(b.key, a.key, view.order_by)
                       : sortKeyLess(a.key, b.key, view.order_by);
    });
  }
  // The cut must follow the sort; cutting earlier would keep the first records met instead of the
  // first in order. In the server's order the loop has already stopped at the limit.
  if (static_cast<int>(kept.size()) > limit) kept.resize(static_cast<size_t>(limit));
  for (const Entry& e : kept) shown.push_back(e.index);
  return shown;
}

// Calls write with each record shown, in turn, each decoded into the same
// message; write returns whether to go on (false once the output failed).
template <typename Write>
Status eachShown(const net::RecordReply& page, const std::vector<int>& shown, Write&& write) {
  // The message is overwritten by the next record, so write must not keep references into it after
  // returning.
  v1::Memory m;
  for (int i : shown) {
    VELMORA_TRY(page.DecodeRecord(i, &m));
    // Stopping early still returns Ok: this status reports decoding errors, not a failed output.
    if (!write(m)) break;
  }
  return Ok();
}

// Seven fields separated by tabs, the last being the number of metadata fields. The history suffix
// follows it with no tab, because formatCompactHistorySuffix supplies its own leading blank and is
// empty when there is no history.
Status writeCompact(std::ostream& out, const net::RecordReply& page,
                    const std::vector<int>& shown) {
  return eachShown(page, shown, [&](const v1::Memory& m) {
    out << fmt::format(
        "{}\t{}\t{}\t{}\t{}\t{}\t{}{}\n", formatMemoryUUID(m.memory_id()),
        base::CutCell(m.content_type(), 20),
        base::formatTimestamp(m.has_created_at() ? &m.created_at() : nullptr),
        base::truncateString(formatMemoryUUID(m.created_by_id()), 12),
        statusName(m.processing_status()),
        formatPageImageSummary(m.page_image_status(), m.page_image_count()),
        m.has_metadata() ? m.metadata().fields_size() : 0,
        formatCompactHistorySuffix(m.has_processing_history() ? &m.processing_history() : nullptr));
    return static_cast<bool>(out);
  });
}

// The table: its widths from every row shown first, then each row written
// as it is made, the page read twice record by record.
Status writeTable(Command& cmd, const ListOptions& o, const net::RecordReply& page,
                  const std::vector<int>& shown) {
  std::ostream& out = cmd.Out();
  std::string ctHeader = "CONTENT TYPE", createdHeader = "CREATED", statusHeader = "STATUS";
  // The arrow appears when both flags are given. An order without a stated direction, or the
  // reverse, leaves the headings plain.
  if (cmd.Changed("sort-by") && cmd.Changed("sort-order")) {
    const char* arrow = o.sortOrder == "desc" ? "↓" : "↑";
    // Sort fields are accepted in any letter case, so the name is lowered before it is compared.
    const std::string sortBy = base::ToLower(o.sortBy);
    if (sortBy == "content_type") ctHeader = fmt::format("CONTENT TYPE {}", arrow);
    if (sortBy == "created_at") createdHeader = fmt::format("CREATED {}", arrow);
    if (sortBy == "processing_status") statusHeader = fmt::format("STATUS {}", arrow);
  }
  // This and the next helper serve both passes. A cell made differently while writing than while
  // measuring would break the alignment.
  auto contentTypeCell = [&](const v1::Memory& m) {
    return m.content_type().empty() ? std::string("--")
                                    : base::CutCell(m.content_type(), 40, o.noTrunc);
  };
  auto pageImageCell = [](const v1::Memory& m) {
    return formatPageImageSummary(m.page_image_status(), m.page_image_count());
  };
  TableWidths w;
  // An arrow makes the heading longer than the starting width, so the heading is measured as well
  // as the cells.
  w.contentType = std::max(w.contentType, cellWidth(ctHeader));
  // The measuring pass writes nothing and so has no reason to stop early.
  VELMORA_TRY(eachShown(page, shown, [&](const v1::Memory& m) {
    w.contentType = std::max(w.contentType, cellWidth(contentTypeCell(m)));
    w.img = std::max(w.img, cellWidth(pageImageCell(m)));
    return true;
  }));
  std::string header =
      tableLine(w, "MEMORY ID", ctHeader, "SIZE", createdHeader, statusHeader, "IMG", "FILENAME");
  // The rule is as long as the header is wide in terminal cells. The arrow takes three bytes in
  // UTF-8, so a byte count would draw the line too long.
  out << header << "\n" << std::string(cellWidth(header), '-') << "\n";
  // Read once, so that all rows are judged against the same moment when choosing between a clock
  // time and a year.
  const auto now = std::chrono::system_clock::now();
  return eachShown(page, shown, [&](const v1::Memory& m) {
    out << tableLine(
               w, base::truncateMaybe(formatMemoryUUID(m.memory_id()), 36, o.noTrunc),
               contentTypeCell(m), formatMemorySize(m),
               formatMemoryTableTimestamp(m.has_created_at() ? &m.created_at() : nullptr, now),
               statusName(m.processing_status()), pageImageCell(m),
               base::EscapeCell(formatMemoryFilename(m)))
        << "\n";
    // History lines go below their row and outside the columns, so they play no part in the
    // widths.
    for (const auto& h : formatProcessingHistoryTableLines(
             m.has_processing_history() ? &m.processing_history() : nullptr, o.noTrunc)) {
      out << base::EscapeCell(h) << "\n";
    }
    return static_cast<bool>(out);
  });
}

// The shown records in the chosen form.
Status writeRecords(Command& cmd, const ListOptions& o, const ListView& view,
                    const net::RecordReply& page, const std::vector<int>& shown) {
  std::ostream& out = cmd.Out();
  // Quiet is tested first and so wins over a --format given with it.
  if (o.quiet) {
    return eachShown(page, shown, [&](const v1::Memory& m) {
      out << formatMemoryUUID(m.memory_id()) << "\n";
      return static_cast<bool>(out);
    });
  }
  if (view.format == "json") {
    // A failed write ends the document; the root reports the failure.
    shared::PageJSONWriter json(out, "memories");
    // Add's result goes back to eachShown as the signal to go on or stop.
    VELMORA_TRY(eachShown(page, shown, [&](const v1::Memory& m) { return json.Add(m); }));
    json.Finish();
    return Ok();
  }
  if (view.format == "compact") return writeCompact(out, page, shown);
  // The table is the fallback; runListMemories has already rejected format names that are not
  // allowed.
  return writeTable(cmd, o, page, shown);
}

// What follows the records: the note on the client-side filters and the
// command for the next page.
void writeTrailer(Command& cmd, const ListOptions& o, const ListView& view,
                  const v1::ListMemoriesResponse& page) {
  std::ostream& out = cmd.Out();
  if (view.client_side) {
    out << "\nNote: label, type, and created-by filters are applied client-side. For large "
           "result sets, consider using API-level filters.\n";
  }
  // A missing or empty token marks the last page, and no hint is written.
  if (!page.has_next_token() || page.next_token().empty()) return;
  const std::string& token = page.next_token();
  out << "\n" << shared::NextPageTokenLine(token) << "\n\n";
  out << "To fetch the next page, run:\n";
  out << "  velmora memory list --space-id " << base::ShellHintValue(o.spaceID) << " --next-token "
      << base::ShellHintValue(token, base::HintQuote::kDouble);
  appendMemoryListFlags(cmd, o, out);
  out << "\n";
}

// The request of the page from the flags, each checked as it is read.
Result<v1::ListMemoriesRequest> listRequest(Command& cmd, const ListOptions& o,
                                            const PairedBool& history) {
  // Optional fields are set just when their flag was given, so that otherwise the server applies
  // its own defaults.
  v1::ListMemoriesRequest req;
  auto spaceBytes = base::uuidStringToBytes(o.spaceID);
  if (!spaceBytes) return WrapErr("invalid space ID", spaceBytes.error());
  req.set_space_id(*spaceBytes);
  if (cmd.Changed("status")) {
    v1::ProcessingStatus st;
    // Raising the text to upper case first lets `completed` match the enum name COMPLETED.
    if (!v1::ProcessingStatus_Parse(base::ToUpper(o.status), &st)) {
      return Failf("invalid status value: {}", o.status);
    }
    req.set_status_filter(st);
  }
  if (cmd.Changed("filter")) {
    // The filter is trimmed before it is checked, so one of blanks alone is refused instead of
    // being sent.
    std::string f(base::TrimSpace(o.filter));
    if (f.empty()) return Fail("filter cannot be empty");
    req.set_filter(f);
  }
  if (cmd.Changed("max-results")) {
    // The default of 0 never gets here; a 0 or a negative number typed by the user does, and is
    // refused.
    if (o.maxResults < 1) return Fail("max-results must be a positive integer");
    req.set_max_results(o.maxResults);
  }
  // An explicit empty token is treated like no token and asks for the first page.
  if (cmd.Changed("next-token") && !o.nextToken.empty()) req.set_next_token(o.nextToken);
  if (cmd.Changed("sort-by") && !o.sortBy.empty()) req.set_sort_by(base::ToLower(o.sortBy));
  if (cmd.Changed("sort-order")) {
    // By now runListMemories has limited the value to "asc", "desc" or the empty text, so an
    // explicit empty --sort-order means ascending.
    req.set_sort_order(base::EqualFold(o.sortOrder, "desc") ? v1::DESCENDING : v1::ASCENDING);
  }
  // When neither history flag was given the field stays unset, which differs from sending false.
  if (history.explicitChoice) req.set_include_processing_history(history.value);
  return req;
}

// Checks what can be checked without a connection first, then makes the call, and prints after the
// selection has succeeded. An error from the flags, the call or the selection thus leaves no
// partial listing behind.
Status runListMemories(Command& cmd, const Args&, ListOptions& o) {
  if (o.spaceID.empty()) return Fail("space-id is required");
  // Case matters here, unlike for --sort-by and --status: `DESC` is refused.
  if (!o.sortOrder.empty() && o.sortOrder != "asc" && o.sortOrder != "desc") {
    return Fail("sort-order must be 'asc' or 'desc'");
  }
  if (cmd.Changed("sort-by")) VELMORA_TRY(validateSortBy(o.sortBy));
  if (auto st = shared::CheckFormat(shared::kListFormat, o.format); !st) {
    return std::unexpected(st.error());
  }
  // Folds the two opposite flags into one value, plus the mark of whether the user chose at all,
  // which listRequest uses.
  auto history =
      resolvePairedBoolFlag(cmd, "include-history", "no-history", o.includeHistory, false);
  if (!history) return std::unexpected(history.error());
  cmd.SilenceUsage();

  auto client = env::Of(cmd).RPC();
  if (!client) return WrapErr("failed to create client", client.error());
  auto req = listRequest(cmd, o, *history);
  if (!req) return std::unexpected(req.error());
  net::Options opts{.Operation = "list memories",
                    .Resource = "space",
                    .ResourceID = o.spaceID,
                    .MaxRateLimitRetries = 1};
  auto reply = shared::CallOn(cmd, {.options = std::move(opts)}, *client, listRecords, *req);
  if (!reply) return std::unexpected(reply.error());

  ListView view;
  auto dropped = clientFilter(cmd, o);
  if (!dropped) return std::unexpected(dropped.error());
  view.dropped = std::move(*dropped);
  const std::string sortBy = base::ToLower(o.sortBy);
  // The server is asked to sort in any case. `updated_at` is left entirely to it: sortKey has no
  // such field, so ordering here would decode the whole page and change nothing.
  if (cmd.Changed("sort-by") && sortBy != "updated_at") view.order_by = sortBy;
  view.desc = base::EqualFold(o.sortOrder, "desc");
  // The same number went into the request; cutting here as well holds the limit if the page is
  // longer. Local filters run after the fetch, so 20 requested records of which 3 carry the label
  // show as 3.
  if (cmd.Changed("max-results")) view.limit = o.maxResults;
  view.format = o.format.empty() ? "table" : o.format;
  view.client_side = cmd.Changed("label") || cmd.Changed("type") || cmd.Changed("created-by");

  auto shown = shownRecords(*reply, view);
  if (!shown) return std::unexpected(shown.error());
  if (shown->empty()) {
    cmd.Out() << "No memories found matching the criteria.\n";
    return Ok();
  }
  VELMORA_TRY(writeRecords(cmd, o, view, *reply, *shown));
  // The downcast holds because listRecords gave a ListMemoriesResponse as the prototype of the
  // reply.
  writeTrailer(cmd, o, view, static_cast<const v1::ListMemoriesResponse&>(reply->Page()));
  return Ok();
}

}  // namespace

// The empty text passes and means no ordering. The check ignores case, and the callers lower the
// name themselves before using it.
Status validateSortBy(const std::string& sortBy) {
  if (sortBy.empty()) return Ok();
  if (allowedMemorySortFields().count(base::ToLower(sortBy)) != 0) return Ok();
  std::vector<std::string> names(allowedMemorySortFields().begin(),
                                 allowedMemorySortFields().end());
  return Failf("invalid sort-by value {} (valid values: {})", base::Quote(sortBy),
               base::Join(names, ", "));
}

// Prefers the recorded length, with a negative one taken as 0, and falls back to the size of the
// content that came with the record. With neither, the size is unknown and shown as "--", which is
// not the same as "0 B".
std::string formatMemorySize(const v1::Memory& memory) {
  int64_t n = 0;
  if (memory.has_original_content_length()) {
    n = std::max<int64_t>(0, memory.original_content_length());
  } else if (memory.has_original_content()) {
    n = static_cast<int64_t>(memory.original_content().size());
  } else {
    return "--";
  }
  if (n < 10) return fmt::format("{} B", n);
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  // The units are decimal, in steps of 1000. 128 bits are needed because v * 10 below can pass the
  // 64-bit range: the largest int64, about 9.2e18, becomes 9.2e19.
  unsigned __int128 unit = 1;
  int e = 0;
  // Finds the largest unit not above n, stopping at EB. For 1536 the unit becomes 1000 and e
  // becomes 1, which is kB.
  while (e < 6 && unit * 1000 <= static_cast<unsigned __int128>(n)) {
    unit *= 1000;
    ++e;
  }
  const unsigned __int128 v = static_cast<unsigned __int128>(n);
  if (v < unit * 10) {
    // Below ten units one decimal is shown, rounded half up in whole numbers: 1536 gives (15360 +
    // 500) / 1000 = 15, printed as "1.5 kB".
    unsigned __int128 tenths = (v * 10 + unit / 2) / unit;
    // Rounding can reach ten: 9960 gives 100 tenths, printed as "10 kB" and not "10.0 kB".
    if (tenths >= 100) return fmt::format("10 {}", kUnits[e]);
    auto t = static_cast<unsigned long long>(tenths);
    return fmt::format("{}.{} {}", t / 10, t % 10, kUnits[e]);
  }
  // From ten units on, the value is rounded to a whole number: 15500 gives "16 kB".
  auto whole = static_cast<unsigned long long>((v + unit / 2) / unit);
  return fmt::format("{} {}", whole, kUnits[e]);
}

std::string formatMemoryTableTimestamp(const google::protobuf::Timestamp* ts,
                                       std::chrono::system_clock::time_point now) {
  // An all-zero time is treated as unset and not shown as a date in 1970.
  if (ts == nullptr || (ts->seconds() == 0 && ts->nanos() == 0)) return "N/A";
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(ts->seconds());
  struct tm local {};
  localtime_r(&t, &local);
  time_t nowT = std::chrono::system_clock::to_time_t(now);
  struct tm sixAgo {};
  localtime_r(&nowT, &sixAgo);
  // The month may turn negative here; mktime carries it into the year before. March is 2, so it
  // becomes -4, which is September of the previous year.
  sixAgo.tm_mon -= 6;
  // Lets mktime work out whether daylight saving applied on that date; keeping today's setting
  // could move the limit by an hour.
  sixAgo.tm_isdst = -1;
  time_t sixMonthsAgo = mktime(&sixAgo);
  // Old times, and those more than a day ahead, show the year, because a clock time without one
  // would mislead. The day of tolerance keeps small clock differences from switching the form.
  const bool far = t < sixMonthsAgo || t > nowT + 24 * 3600;
  std::string day = fmt::format("{:>2}", local.tm_mday);
  // Two blanks stand before the year so that both forms take 12 characters, as in "Jan  5  2024"
  // and "Jan  5 09:07".
  if (far) return fmt::format("{} {}  {:04}", kMonths[local.tm_mon], day, local.tm_year + 1900);
  return fmt::format("{} {} {:02}:{:02}", kMonths[local.tm_mon], day, local.tm_hour, local.tm_min);
}

// Makes the IMG cell from the raw status number and the count. While pending, processing or
// failed, a count of zero or less is left out: status 1 gives "P:3" for 3 images and "P" for none.
// A completed status prints the bare count, so "0" means it finished without images, and an
// unknown number keeps its count behind a question mark.
std::string formatPageImageSummary(int status, int32_t count) {
  const std::string n = std::to_string(count);
  switch (status) {
    case 0:
      return count > 0 ? "?:" + n : "-";
    case 1:
      return count > 0 ? "P:" + n : "P";
    case 2:
      return count > 0 ? "R:" + n : "R";
    case 3:
      return n;
    case 4:
      return count > 0 ? "F:" + n : "F";
    default:
      return "?:" + n;
  }
}

std::string formatMemoryFilename(const v1::Memory& memory) {
  if (!memory.has_metadata()) return "--";
  auto it = memory.metadata().fields().find("filename");
  // A value that is not a string counts as no file name.
  if (it == memory.metadata().fields().end() || !it->second.has_string_value()) return "--";
  std::string out;
  // Outer blanks are trimmed, then tabs and line breaks inside the name are removed so that it
  // stays on its row: "a\tb.txt" becomes "ab.txt". A name with nothing left shows as "--".
  for (char c : base::TrimSpace(it->second.string_value())) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out.empty() ? "--" : out;
}

std::string formatCompactHistorySuffix(const v1::ProcessingHistory* history) {
  if (history == nullptr) return "";
  if (history->has_latest_job()) {
    const auto& job = history->latest_job();
    // Status zero is shown as UNKNOWN, and so is a status whose name comes back empty.
    std::string name = job.status() == 0 ? "" : api::String(job.status());
    if (name.empty()) name = "UNKNOWN";
    return fmt::format(" latest_job={} attempts={}/{}", name, job.attempts(), job.max_attempts());
  }
  // Attempts without a job have no known maximum, so their number stands on both sides: two
  // attempts give "attempts=2/2".
  if (history->attempts_size() > 0) {
    return fmt::format(" latest_job=UNKNOWN attempts={}/{}", history->attempts_size(),
                       history->attempts_size());
  }
  return "";
}

// Reuses the line texts of processingHistoryComponents with an indent for the table, four blanks
// for the headings and six for the attempts. The lines carry no line breaks, which the caller
// adds, and a missing part leaves out its heading as well.
std::vector<std::string> formatProcessingHistoryTableLines(const v1::ProcessingHistory* history,
                                                           bool noTrunc) {
  std::vector<std::string> lines;
  if (history == nullptr) return lines;
  auto parts = processingHistoryComponents(history, noTrunc);
  if (!parts.summary.empty()) lines.push_back("    latest job: " + parts.summary);
  if (!parts.attempts.empty()) {
    lines.emplace_back("    attempts:");
    for (const auto& a : parts.attempts) lines.push_back("      - " + a);
  }
  return lines;
}

std::unique_ptr<Command> NewListMemoriesCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "list --space-id <space-id>",
      .short_help = "List memories in a space",
      .long_help = "List memories in a space, optionally filtered by labels and other criteria.\n"
                   "\n"
                   "Table and compact output include an IMG column summarising page-image\n"
                   "extraction:\n"
                   "  -        not requested or unknown\n"
                   "  P, R, F  pending, processing or failed (\"P:3\" adds the number of page\n"
                   "           images extracted so far)\n"
                   "  N        completed, with N page images\n"
                   "\n"
                   "--include-history adds per-memory processing telemetry. It costs the server\n"
                   "extra database work and is meant for debugging.",
      .example = R"(  # List memories in a space
  velmora memory list --space-id <space-id>

  # Only completed memories
  velmora memory list --space-id <space-id> --status COMPLETED

  # Server-side metadata filter
  velmora memory list --space-id <space-id> --filter "category = 'docs'"

  # Newest first
  velmora memory list --space-id <space-id> --sort-by created_at --sort-order desc

  # Paging
  velmora memory list --space-id <space-id> --max-results 20
  velmora memory list --space-id <space-id> --max-results 20 --next-token "<token>"

  # Client-side filters
  velmora memory list --space-id <space-id> --label team=search --label env=prod
  velmora memory list --space-id <space-id> --type application/pdf
  velmora memory list --space-id <space-id> --created-by <user-id>

  # Output formats
  velmora memory list --space-id <space-id> --format json
  velmora memory list --space-id <space-id> --format compact
  velmora memory list --space-id <space-id> --quiet
  velmora memory list --space-id <space-id> --no-trunc

  # Processing history
  velmora memory list --space-id <space-id> --include-history)",
      .calls = {.services = {"MemoryService"}},
  });
  // The flags and the run function below hold references to the options after this function has
  // returned, so the command itself has to keep them.
  ListOptions& o = cmd->Keep<ListOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.spaceID, "space-id", "", "", "ID of the space to list memories from");
  f.StringVar(&o.status, "status", "", "",
              "Filter by processing status (PENDING, PROCESSING, COMPLETED, FAILED)");
  f.StringVar(&o.filter, "filter", "", "", "Server-side metadata filter expression");
  f.Int32Var(&o.maxResults, "max-results", "", 0, "Maximum number of results to return");
  f.StringVar(&o.nextToken, "next-token", "", "", "Pagination token for subsequent requests");
  f.StringVar(&o.sortBy, "sort-by", "", "",
              "Field to sort by (content_type, created_at, processing_status)");
  f.StringVar(&o.sortOrder, "sort-order", "", "", "Sort direction (asc or desc)");
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "Filter memories by label in key=value format (can be specified multiple "
                   "times)");
  f.StringVar(&o.contentType, "type", "", "", "Filter memories by content type");
  f.StringVar(&o.createdBy, "created-by", "", "", "Filter memories by creator user ID");
  // The same format description is used for the check in runListMemories, so what the flag offers
  // and what is accepted stay together.
  shared::AddFormatFlag(f, o.format, shared::kListFormat);
  f.BoolVar(&o.noTrunc, "no-trunc", "", false, "Don't truncate output values");
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only memory IDs");
  // The pair is bound to two separate fields; resolvePairedBoolFlag settles what they mean
  // together when the command runs.
  f.BoolVar(&o.includeHistory, "include-history", "", false,
            "Include background job processing history for each memory");
  f.BoolVar(&o.noHistory, "no-history", "", false,
            "Do not include background job processing history for each memory");
  cmd->MustMarkFlagRequired("space-id");
  cmd->MutableSpec().run = [&o](Command& c, const Args& args) {
    return runListMemories(c, args, o);
  };
  return cmd;
}

}  // namespace velmora::commands::memory
