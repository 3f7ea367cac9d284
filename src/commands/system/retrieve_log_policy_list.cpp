// `velmora system retrieve-log-policy list`.
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "cli/flags.h"

#include <fmt/format.h>

#include "api/admin_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "commands/shared/record_runners.h"
#include "commands/system/retrieve_log_policy_common.h"
#include "commands/system/system_common.h"
#include "net/call.h"

namespace velmora::commands::system::retrieve_log_policy {
namespace {

// Values of the list flags. The strings start out empty, and runRetrieveLogPolicyList leaves the
// matching request field alone for an empty filter or sort flag.
struct ListOptions {
  bool includeDeleted = false;
  std::string activeAt, nameFilter;
  std::vector<std::string> labels;
  int64_t maxResults = 50;
  std::string nextToken, sortBy, sortOrder, output;
};

// Accepts the short and long names in either case and with spaces around them: " DESC " is trimmed
// and lowered to "desc" and gives SortOrder(2). Text of spaces alone matches nothing and is an
// error, and the message quotes the text as it was typed.
Result<v1::SortOrder> parsePolicySortOrder(std::string_view text) {
  std::string v = base::ToLower(base::TrimSpace(text));
  if (v == "asc" || v == "ascending") return v1::SortOrder(1);
  if (v == "desc" || v == "descending") return v1::SortOrder(2);
  return Failf("invalid sort order {} (expected ascending or descending)", base::Quote(text));
}

// How a page of policies prints: json (no hint), table (a header, then the
// hint), compact or quiet.
shared::ListOutput<v1::ListRetrieveMemoryLogPoliciesResponse> policyListOutput() {
  using Page = v1::ListRetrieveMemoryLogPoliciesResponse;
  auto json = [](std::ostream& out, const Page& resp) {
    return shared::PrintPageJSON(out, resp, "failed to format JSON output", "");
  };
  // Builds one row printer per format name. The inner lambda copies the pointer, not a reference
  // to the parameter, because it outlives this call. The names must therefore be string literals
  // or other storage that lasts.
  auto rows = [](const char* format) {
    return [format](std::ostream& out, const Page& resp) {
      // The view makes the comparisons below compare characters. With the bare const char* they
      // would compare addresses.
      const std::string_view f = format;
      // The header is written before the loop, so a page with no policies still prints it. Its
      // four columns must stay in step with the four fields of the table row below.
      if (f == "table") out << "POLICY ID\tACTIVE\tNAME\tCONDITION\n";
      for (const auto& p : resp.policies()) {
        if (f == "quiet") {
          out << base::formatUUID(p.policy_id()) << "\n";
        } else if (f == "compact") {
          out << compactLine(p);
        } else {
          // The display name is free text, so it goes through EscapeCell before it joins the
          // tab-separated row. A raw tab or newline in it would break the columns.
          out << fmt::format("{}\t{}\t{}\t{}\n", base::formatUUID(p.policy_id()),
                             p.currently_active(), base::EscapeCell(p.display_name()),
                             summarizeCondition(p));
        }
      }
      return Ok();
    };
  };
  // These names must match the list given to normalizeFormat in runRetrieveLogPolicyList, since
  // the normalized name selects the entry here. Only the table entry leaves its hint stream at the
  // default.
  return {
      .formats = {{"json", json, shared::HintStream::kNone},
                  {"table", rows("table")},
                  {"compact", rows("compact"), shared::HintStream::kNone},
                  {"quiet", rows("quiet"), shared::HintStream::kNone}},
      .next_token = [](const Page& resp) { return resp.has_next_token() ? resp.next_token() : ""; },
      .hint =
          [](const std::string& token, const std::string&) {
            // The token comes from the reply and is meant to be pasted into a shell, so it passes
            // through ShellHintValue first.
            return std::vector<shared::HintPart>{
                {fmt::format("\nNext page available. Use: velmora system retrieve-log-policy list "
                             "--next-token {}\n",
                             base::ShellHintValue(token)),
                 ""}};
          }};
}

// Turns the flags into a request and hands it to RunList. Labels, page size, sort order and time
// are all checked before that, so a wrong value is reported without a call to the server.
Status runRetrieveLogPolicyList(Command& cmd, const ListOptions& o) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeFormat(o.output, "table", {"table", "json", "compact", "quiet"});
  if (!format) return std::unexpected(format.error());
  auto labels = parseKeyValueFlags(o.labels, "label");
  if (!labels) return std::unexpected(labels.error());
  // The wire field is a 32-bit integer: values outside it are refused, not cut.
  if (o.maxResults > std::numeric_limits<int32_t>::max() ||
      o.maxResults < std::numeric_limits<int32_t>::min()) {
    // This check makes the cast to int32_t further down lossless. Without it 3000000000 would wrap
    // to -1294967296. Zero and negative values within the range pass here and are sent as they
    // are.
    return Failf("--max-results must be between {} and {}", std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max());
  }
  v1::ListRetrieveMemoryLogPoliciesRequest req;
  req.set_include_deleted(o.includeDeleted);
  // Assignment through the map operator overwrites, so if a key comes up twice in this loop the
  // later value stays.
  for (auto& [k, v] : *labels) (*req.mutable_label_selectors())[k] = v;
  if (!o.nameFilter.empty()) req.set_name_filter(o.nameFilter);
  if (!o.sortBy.empty()) req.set_sort_by(o.sortBy);
  // Only an absent or empty flag skips the parser. A value of spaces alone is not empty and fails
  // in parsePolicySortOrder.
  if (!o.sortOrder.empty()) {
    auto order = parsePolicySortOrder(o.sortOrder);
    if (!order) return std::unexpected(order.error());
    req.set_sort_order(*order);
  }
  // The result has two layers: the outer one tells whether the text could be parsed, the inner one
  // whether there is a time at all. Both are tested before the double dereference, and active_at
  // stays unset when there is no time.
  auto at = parsePolicyTimestamp(o.activeAt);
  if (!at) return WrapErr("invalid active-at", at.error());
  if (*at) setTimestamp(req.mutable_active_at(), **at);

  // The request is moved into the call and must not be used after it. Format and page size were
  // checked above, so the dereference and the cast need no test here.
  return shared::RunList(
      cmd,
      {.options = {.Operation = "list RetrieveMemory log policies", .Resource = "policy"},
       .order = shared::CallOrder::kKeyFirst,
       .silence_usage = false,
       .timeout = retrieveLogPolicyRequestTimeout},
      sharedAdminClient, &api::AdminServiceClient::ListRetrieveMemoryLogPolicies, std::move(req),
      {.size = static_cast<int32_t>(o.maxResults),
       .token = o.nextToken,
       .size_always = true,
       .blank_token = false},
      *format, policyListOutput());
}

}  // namespace

CommandPtr newListCommand() {
  auto list = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "list",
      .short_help = "List RetrieveMemory auto-logging policies",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"AdminService"}},
  });
  {
    // Both the flags and the run callback hold references into this object, so it is kept by the
    // command and not on the stack of this function.
    auto& o = list->Keep<ListOptions>();
    auto& f = list->Flags();
    f.BoolVar(&o.includeDeleted, "include-deleted", "", false, "Include tombstoned policies");
    f.StringVar(&o.activeAt, "active-at", "", "", "RFC3339 active-time filter");
    f.StringVar(&o.nameFilter, "name-filter", "", "",
                "Case-insensitive display-name substring filter");
    f.StringSliceVar(&o.labels, "label", "", {}, "Policy label selector key=value (repeatable)");
    // The default of 50 also stands in ListOptions. Change both together.
    f.Int64Var(&o.maxResults, "max-results", "", 50, "Maximum policies to return");
    f.StringVar(&o.nextToken, "next-token", "", "", "Opaque next-page token");
    f.StringVar(&o.sortBy, "sort-by", "", "", "Sort field: created_at, updated_at, display_name");
    f.StringVar(&o.sortOrder, "sort-order", "", "", "Sort order: ascending or descending");
    f.StringVar(&o.output, "output", "o", "table", "Output format: table, json, compact, quiet");
    // The callback ignores its arguments. With ArbitraryArgs in the spec, extra words after list
    // are accepted and have no effect.
    list->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) {
      return runRetrieveLogPolicyList(c, o);
    };
  }
  return list;
}

}  // namespace velmora::commands::system::retrieve_log_policy
