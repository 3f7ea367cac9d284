/*
 * Turns label and time flags into values for a request, and prints the policy that comes back. The
 * parsers report bad input as an error result, so a verb can stop before it calls the server.
 * After the call, renderPolicy picks the layout from the format string and uses the two summary
 * helpers for the condition and the one-line form. Lookups and deletions by ID take their call
 * settings from policyCallByID.
 */
#include "commands/system/retrieve_log_policy_common.h"

#include <ostream>

#include <fmt/format.h>

#include "api/record_json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/call.h"
#include "net/call.h"
#include "velmora/v1/admin.pb.h"

namespace velmora::commands::system::retrieve_log_policy {

// Splits at the first "=", so "a=b=c" gives the key "a" and the value "b=c". The key is trimmed
// and must not be empty; the value is kept as typed and may be empty. When a key repeats, the last
// value wins.
Result<std::map<std::string, std::string>> parseKeyValueFlags(
    const std::vector<std::string>& values, std::string_view flag) {
  std::map<std::string, std::string> out;
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    std::string key = eq == std::string::npos ? "" : std::string(base::TrimSpace(v.substr(0, eq)));
    if (key.empty()) return Failf("--{} must be in key=value form", flag);
    out[key] = v.substr(eq + 1);
  }
  return out;
}

// Has three outcomes: blank text succeeds with no value, a valid time succeeds with one, and
// anything else is an error. Callers must test the result first and the optional inside it second.
Result<std::optional<base::Timestamp>> parsePolicyTimestamp(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::optional<base::Timestamp>();
  auto ts = base::ParseRFC3339(t);
  if (!ts) return std::unexpected(ts.error());
  return std::optional<base::Timestamp>(*ts);
}

// match_all is tested before the clauses are counted, so it takes precedence in the summary. Two
// clauses read as "2 clause(s)".
std::string summarizeCondition(const v1::RetrieveMemoryLogPolicy& p) {
  if (!p.has_condition()) return "none";
  if (p.condition().match_all()) return "match_all";
  return fmt::format("{} clause(s)", p.condition().any_of_size());
}

// One line with three tab-separated columns. The name is the only free text among them and is
// escaped as a cell.
std::string compactLine(const v1::RetrieveMemoryLogPolicy& p) {
  return fmt::format("{}\t{}\t{}\n", base::formatUUID(p.policy_id()), p.currently_active(),
                     base::EscapeCell(p.display_name()));
}

// The format should already have passed normalizeFormat with kRecordFormats, since an unknown
// string falls through to the text layout.
Status renderPolicy(Command& cmd, const v1::RetrieveMemoryLogPolicy& p, const std::string& format) {
  std::ostream& out = cmd.Out();
  if (format == "quiet") {
    out << base::formatUUID(p.policy_id()) << "\n";
  } else if (format == "compact") {
    out << compactLine(p);
  } else if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(p);
    if (!json) return WrapErr("failed to format JSON output", json.error());
    out << *json << "\n";
  } else {
    out << fmt::format("Policy ID: {}\n", base::formatUUID(p.policy_id()));
    out << fmt::format("Name: {}\n", base::EscapeControls(p.display_name()));
    out << fmt::format("Currently Active: {}\n", p.currently_active());
    // This line is printed even when the start is unset, with a null passed on; the end and the
    // deletion time appear only when present.
    out << fmt::format("Active From: {}\n",
                       base::formatTimestamp(p.has_active_from() ? &p.active_from() : nullptr));
    if (p.has_active_until()) {
      out << fmt::format("Active Until: {}\n", base::formatTimestamp(&p.active_until()));
    }
    out << fmt::format("Condition: {}\n", summarizeCondition(p));
    if (p.has_deleted_at()) {
      out << fmt::format("Deleted At: {}\n", base::formatTimestamp(&p.deleted_at()));
    }
    if (!p.labels().empty()) {
      // Protobuf maps have no defined iteration order, so the labels are copied into a sorted map
      // to keep the output the same between runs.
      std::map<std::string, std::string> sorted(p.labels().begin(), p.labels().end());
      out << "Labels:\n";
      for (const auto& [k, v] : sorted) {
        out << fmt::format("  {}={}\n", base::EscapeControls(k), base::EscapeControls(v));
      }
    }
  }
  return {};
}

const std::initializer_list<std::string_view> kRecordFormats = {"text", "json", "compact", "quiet"};

// A get or delete of one policy: no retries, the request's own time limit.
shared::RecordCall policyCallByID(const std::string& operation) {
  // The lambda holds its own copy of the operation, because it is called after this function has
  // returned and the referenced string may be gone.
  return {.invalid_id = "invalid policy ID",
          .options =
              [operation](const std::string& arg) {
                return net::Options{
                    .Operation = operation, .Resource = "policy", .ResourceID = arg};
              },
          .call = {.order = shared::CallOrder::kKeyFirst,
                   .silence_usage = false,
                   .timeout = retrieveLogPolicyRequestTimeout,
                   .require_reply = true}};
}

}  // namespace velmora::commands::system::retrieve_log_policy
