// `velmora system retrieve-log-policy`: the immutable policies that make the
// server log matching RetrieveMemory calls while they are active.
#include <chrono>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "api/record_json.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/families.h"
#include "commands/shared/call_context.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/record_runners.h"
#include "commands/system/system_common.h"
#include "env/env.h"
#include "net/call.h"

namespace velmora::commands::system {
namespace {

using cli::Args;
using cli::Command;

constexpr std::chrono::seconds retrieveLogPolicyRequestTimeout{15};
constexpr const char* kMatchAllWarning =
    "Warning: --match-all will log every authenticated RetrieveMemory call while the policy is "
    "active.\n";

struct CreateOptions {
  std::string id;
  shared::DescribeValues describe;
  bool matchAll = false;
  std::vector<std::string> requestorIDs, apiKeyIDs, spaceIDs, apiKeyLabels, spaceLabels;
  std::string activeFrom, activeUntil, output;
};
struct GetOptions {
  bool includeDeleted = false;
  std::string output;
};
struct ListOptions {
  bool includeDeleted = false;
  std::string activeAt, nameFilter;
  std::vector<std::string> labels;
  int64_t maxResults = 50;
  std::string nextToken, sortBy, sortOrder, output;
};
struct DeleteOptions {
  std::string reason, output;
};

Result<std::vector<std::string>> parseUUIDSlice(const std::vector<std::string>& values,
                                                std::string_view word) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    auto id = base::uuidStringToBytes(base::TrimSpace(v));
    if (!id) return WrapErr(fmt::format("invalid {} ID {}", word, base::Quote(v)), id.error());
    out.push_back(std::move(*id));
  }
  return out;
}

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

Result<std::optional<base::Timestamp>> parsePolicyTimestamp(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::optional<base::Timestamp>();
  auto ts = base::ParseRFC3339(t);
  if (!ts) return std::unexpected(ts.error());
  return std::optional<base::Timestamp>(*ts);
}

template <typename M>
void setTimestamp(M* field, base::Timestamp t) {
  field->set_seconds(t.seconds);
  field->set_nanos(t.nanos);
}

Result<v1::SortOrder> parsePolicySortOrder(std::string_view text) {
  std::string v = base::ToLower(base::TrimSpace(text));
  if (v == "asc" || v == "ascending") return v1::SortOrder(1);
  if (v == "desc" || v == "descending") return v1::SortOrder(2);
  return Failf("invalid sort order {} (expected ascending or descending)", base::Quote(text));
}

Result<v1::RetrieveMemoryLogPolicyCondition> buildPolicyCondition(const CreateOptions& o) {
  v1::RetrieveMemoryLogPolicyCondition cond;
  if (o.matchAll) {
    if (!o.requestorIDs.empty() || !o.apiKeyIDs.empty() || !o.spaceIDs.empty() ||
        !o.apiKeyLabels.empty() || !o.spaceLabels.empty()) {
      return Fail("--match-all cannot be combined with scoped match flags");
    }
    cond.set_match_all(true);
    return cond;
  }
  v1::RetrieveMemoryLogPolicyConditionClause clause;
  auto users = parseUUIDSlice(o.requestorIDs, "requestor user");
  if (!users) return std::unexpected(users.error());
  auto keys = parseUUIDSlice(o.apiKeyIDs, "API key");
  if (!keys) return std::unexpected(keys.error());
  auto spaces = parseUUIDSlice(o.spaceIDs, "space");
  if (!spaces) return std::unexpected(spaces.error());
  auto keyLabels = parseKeyValueFlags(o.apiKeyLabels, "api-key-label");
  if (!keyLabels) return std::unexpected(keyLabels.error());
  auto spaceLabels = parseKeyValueFlags(o.spaceLabels, "space-label");
  if (!spaceLabels) return std::unexpected(spaceLabels.error());
  for (auto& id : *users) clause.add_requestor_user_ids(id);
  for (auto& id : *keys) clause.add_api_key_ids(id);
  for (auto& id : *spaces) clause.add_space_ids(id);
  for (auto& [k, v] : *keyLabels) (*clause.mutable_api_key_label_selectors())[k] = v;
  for (auto& [k, v] : *spaceLabels) (*clause.mutable_space_label_selectors())[k] = v;
  if (clause.requestor_user_ids().empty() && clause.api_key_ids().empty() &&
      clause.space_ids().empty() && clause.api_key_label_selectors().empty() &&
      clause.space_label_selectors().empty()) {
    return Fail("specify --match-all or at least one scoped match flag");
  }
  *cond.add_any_of() = std::move(clause);
  return cond;
}

std::string summarizeCondition(const v1::RetrieveMemoryLogPolicy& p) {
  if (!p.has_condition()) return "none";
  if (p.condition().match_all()) return "match_all";
  return fmt::format("{} clause(s)", p.condition().any_of_size());
}

std::string compactLine(const v1::RetrieveMemoryLogPolicy& p) {
  return fmt::format("{}\t{}\t{}\n", base::formatUUID(p.policy_id()), p.currently_active(),
                     base::EscapeCell(p.display_name()));
}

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
      std::map<std::string, std::string> sorted(p.labels().begin(), p.labels().end());
      out << "Labels:\n";
      for (const auto& [k, v] : sorted) {
        out << fmt::format("  {}={}\n", base::EscapeControls(k), base::EscapeControls(v));
      }
    }
  }
  return {};
}

// A reply without the policy the command prints is an error, never an empty
// success.
template <typename Resp>
Status renderReplyPolicy(Command& cmd, const Resp& reply, const std::string& format,
                         std::string_view operation) {
  if (!reply || !reply->has_policy()) return Fail(emptyResponseError(operation));
  return renderPolicy(cmd, reply->policy(), format);
}

// A get or delete of one policy: no retries, the request's own time limit.
shared::RecordCall policyCallByID(const std::string& operation) {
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

const std::initializer_list<std::string_view> kRecordFormats = {"text", "json", "compact", "quiet"};

Status runRetrieveLogPolicyCreate(Command& cmd, const CreateOptions& o) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeFormat(o.output, "text", kRecordFormats);
  if (!format) return std::unexpected(format.error());
  auto cond = buildPolicyCondition(o);
  if (!cond) return std::unexpected(cond.error());
  if (cond->match_all()) cmd.Err() << kMatchAllWarning;
  auto labels = parseKeyValueFlags(o.describe.labels, "label");
  if (!labels) return std::unexpected(labels.error());

  v1::CreateRetrieveMemoryLogPolicyRequest req;
  req.set_display_name(o.describe.display_name);
  *req.mutable_condition() = std::move(*cond);
  for (auto& [k, v] : *labels) (*req.mutable_labels())[k] = v;
  if (!o.id.empty()) {
    auto id = base::uuidStringToBytes(o.id);
    if (!id) return WrapErr("invalid policy ID", id.error());
    req.set_policy_id(*id);
  }
  if (!o.describe.description.empty()) req.set_description(o.describe.description);
  auto from = parsePolicyTimestamp(o.activeFrom);
  if (!from) return WrapErr("invalid active-from", from.error());
  if (*from) setTimestamp(req.mutable_active_from(), **from);
  auto until = parsePolicyTimestamp(o.activeUntil);
  if (!until) return WrapErr("invalid active-until", until.error());
  if (*until) setTimestamp(req.mutable_active_until(), **until);

  auto reply = shared::Call(
      cmd,
      shared::CallSpec{
          .options = {.Operation = "create RetrieveMemory log policy", .Resource = "policy"},
          .order = shared::CallOrder::kKeyFirst,
          .silence_usage = false,
          .timeout = retrieveLogPolicyRequestTimeout},
      sharedAdminClient, &api::AdminServiceClient::CreateRetrieveMemoryLogPolicy, req);
  if (!reply) return std::unexpected(reply.error());
  return renderReplyPolicy(cmd, *reply, *format, "create RetrieveMemory log policy");
}

Status runRetrieveLogPolicyGet(Command& cmd, const GetOptions& o, const Args& args) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeFormat(o.output, "text", kRecordFormats);
  if (!format) return std::unexpected(format.error());
  return shared::RunGetByID(
      cmd, args[0], policyCallByID("get RetrieveMemory log policy"), sharedAdminClient,
      shared::RequestWithID(&v1::GetRetrieveMemoryLogPolicyRequest::mutable_policy_id,
                            [&](v1::GetRetrieveMemoryLogPolicyRequest& req) {
                              req.set_include_deleted(o.includeDeleted);
                            }),
      &api::AdminServiceClient::GetRetrieveMemoryLogPolicy,
      [&](const v1::GetRetrieveMemoryLogPolicyResponse& r) {
        return renderReplyPolicy(cmd, &r, *format, "get RetrieveMemory log policy");
      });
}

Status runRetrieveLogPolicyDelete(Command& cmd, const DeleteOptions& o, const Args& args) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeFormat(o.output, "text", kRecordFormats);
  if (!format) return std::unexpected(format.error());
  return shared::RunDeleteByID(
      cmd, args[0], policyCallByID("delete RetrieveMemory log policy"), sharedAdminClient,
      shared::RequestWithID(&v1::DeleteRetrieveMemoryLogPolicyRequest::mutable_policy_id,
                            [&](v1::DeleteRetrieveMemoryLogPolicyRequest& req) {
                              if (!o.reason.empty()) req.set_reason(o.reason);
                            }),
      &api::AdminServiceClient::DeleteRetrieveMemoryLogPolicy,
      [&](const v1::DeleteRetrieveMemoryLogPolicyResponse& r) {
        return renderReplyPolicy(cmd, &r, *format, "delete RetrieveMemory log policy");
      });
}

// How a page of policies prints: json (no hint), table (a header, then the
// hint), compact or quiet.
shared::ListOutput<v1::ListRetrieveMemoryLogPoliciesResponse> policyListOutput() {
  using Page = v1::ListRetrieveMemoryLogPoliciesResponse;
  auto json = [](std::ostream& out, const Page& resp) {
    return shared::PrintPageJSON(out, resp, "failed to format JSON output", "");
  };
  auto rows = [](const char* format) {
    return [format](std::ostream& out, const Page& resp) {
      const std::string_view f = format;
      if (f == "table") out << "POLICY ID\tACTIVE\tNAME\tCONDITION\n";
      for (const auto& p : resp.policies()) {
        if (f == "quiet") {
          out << base::formatUUID(p.policy_id()) << "\n";
        } else if (f == "compact") {
          out << compactLine(p);
        } else {
          out << fmt::format("{}\t{}\t{}\t{}\n", base::formatUUID(p.policy_id()),
                             p.currently_active(), base::EscapeCell(p.display_name()),
                             summarizeCondition(p));
        }
      }
      return Ok();
    };
  };
  return {
      .formats = {{"json", json, shared::HintStream::kNone},
                  {"table", rows("table")},
                  {"compact", rows("compact"), shared::HintStream::kNone},
                  {"quiet", rows("quiet"), shared::HintStream::kNone}},
      .next_token = [](const Page& resp) { return resp.has_next_token() ? resp.next_token() : ""; },
      .hint =
          [](const std::string& token, const std::string&) {
            return std::vector<shared::HintPart>{
                {fmt::format("\nNext page available. Use: velmora system retrieve-log-policy list "
                             "--next-token {}\n",
                             base::ShellHintValue(token)),
                 ""}};
          }};
}

Status runRetrieveLogPolicyList(Command& cmd, const ListOptions& o) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeFormat(o.output, "table", {"table", "json", "compact", "quiet"});
  if (!format) return std::unexpected(format.error());
  auto labels = parseKeyValueFlags(o.labels, "label");
  if (!labels) return std::unexpected(labels.error());
  // The wire field is a 32-bit integer: values outside it are refused, not cut.
  if (o.maxResults > std::numeric_limits<int32_t>::max() ||
      o.maxResults < std::numeric_limits<int32_t>::min()) {
    return Failf("--max-results must be between {} and {}", std::numeric_limits<int32_t>::min(),
                 std::numeric_limits<int32_t>::max());
  }
  v1::ListRetrieveMemoryLogPoliciesRequest req;
  req.set_include_deleted(o.includeDeleted);
  for (auto& [k, v] : *labels) (*req.mutable_label_selectors())[k] = v;
  if (!o.nameFilter.empty()) req.set_name_filter(o.nameFilter);
  if (!o.sortBy.empty()) req.set_sort_by(o.sortBy);
  if (!o.sortOrder.empty()) {
    auto order = parsePolicySortOrder(o.sortOrder);
    if (!order) return std::unexpected(order.error());
    req.set_sort_order(*order);
  }
  auto at = parsePolicyTimestamp(o.activeAt);
  if (!at) return WrapErr("invalid active-at", at.error());
  if (*at) setTimestamp(req.mutable_active_at(), **at);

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
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr NewRetrieveLogPolicyCommand() {
  using namespace system;
  auto group = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "retrieve-log-policy",
      .short_help = "Manage RetrieveMemory auto-logging policies",
      .long_help = "Create, inspect, list, and delete immutable RetrieveMemory auto-logging "
                   "policies.",
      .aliases = {"retrieve-memory-log-policy", "retrieve-log-policies"},
  });

  auto create = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "create",
      .short_help = "Create a RetrieveMemory auto-logging policy",
      .example = "  # Log every retrieval call while the policy is active\n"
                 "  velmora system retrieve-log-policy create --display-name audit-all "
                 "--match-all\n"
                 "\n"
                 "  # Log the calls authenticated by one API key\n"
                 "  velmora system retrieve-log-policy create --display-name one-key "
                 "--api-key-id <api-key-uuid>",
      .args = cli::ArbitraryArgs(),
  });
  {
    auto& o = create->Keep<CreateOptions>();
    auto& f = create->Flags();
    f.StringVar(&o.id, "policy-id", "", "", "Optional policy UUID");
    shared::AddDescribeFlags(f, o.describe,
                             {.display_name = "Human-readable policy name",
                              .description = "Optional policy description",
                              .labels = "Policy label key=value (repeatable)",
                              .labels_shorthand = ""});
    f.BoolVar(&o.matchAll, "match-all", "", false, "Match every authenticated RetrieveMemory call");
    f.StringSliceVar(&o.requestorIDs, "requestor-user-id", "", {},
                     "Requestor user UUID to match (repeatable)");
    f.StringSliceVar(&o.apiKeyIDs, "api-key-id", "", {}, "API key UUID to match (repeatable)");
    f.StringSliceVar(&o.spaceIDs, "space-id", "", {},
                     "Accessible space UUID to match (repeatable)");
    f.StringSliceVar(&o.apiKeyLabels, "api-key-label", "", {},
                     "API-key label selector key=value (repeatable)");
    f.StringSliceVar(&o.spaceLabels, "space-label", "", {},
                     "Space label selector key=value (repeatable)");
    f.StringVar(&o.activeFrom, "active-from", "", "", "Inclusive RFC3339 activation time");
    f.StringVar(&o.activeUntil, "active-until", "", "", "Exclusive RFC3339 deactivation time");
    f.StringVar(&o.output, "output", "o", "text", "Output format: text, json, compact, quiet");
    create->MustMarkFlagRequired("display-name");
    create->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) {
      return runRetrieveLogPolicyCreate(c, o);
    };
  }
  group->AddCommand(std::move(create));

  auto get = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "get <policy-id>",
      .short_help = "Get a RetrieveMemory auto-logging policy",
      .args = cli::ExactArgs(1),
  });
  {
    auto& o = get->Keep<GetOptions>();
    get->Flags().BoolVar(&o.includeDeleted, "include-deleted", "", false,
                         "Include tombstoned policies");
    get->Flags().StringVar(&o.output, "output", "o", "text",
                           "Output format: text, json, compact, quiet");
    get->MutableSpec().run = [&o](cli::Command& c, const cli::Args& a) {
      return runRetrieveLogPolicyGet(c, o, a);
    };
  }
  group->AddCommand(std::move(get));

  auto list = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "list",
      .short_help = "List RetrieveMemory auto-logging policies",
      .args = cli::ArbitraryArgs(),
  });
  {
    auto& o = list->Keep<ListOptions>();
    auto& f = list->Flags();
    f.BoolVar(&o.includeDeleted, "include-deleted", "", false, "Include tombstoned policies");
    f.StringVar(&o.activeAt, "active-at", "", "", "RFC3339 active-time filter");
    f.StringVar(&o.nameFilter, "name-filter", "", "",
                "Case-insensitive display-name substring filter");
    f.StringSliceVar(&o.labels, "label", "", {}, "Policy label selector key=value (repeatable)");
    f.Int64Var(&o.maxResults, "max-results", "", 50, "Maximum policies to return");
    f.StringVar(&o.nextToken, "next-token", "", "", "Opaque next-page token");
    f.StringVar(&o.sortBy, "sort-by", "", "", "Sort field: created_at, updated_at, display_name");
    f.StringVar(&o.sortOrder, "sort-order", "", "", "Sort order: ascending or descending");
    f.StringVar(&o.output, "output", "o", "table", "Output format: table, json, compact, quiet");
    list->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) {
      return runRetrieveLogPolicyList(c, o);
    };
  }
  group->AddCommand(std::move(list));

  auto del = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "delete <policy-id>",
      .short_help = "Delete a RetrieveMemory auto-logging policy",
      .args = cli::ExactArgs(1),
  });
  {
    auto& o = del->Keep<DeleteOptions>();
    del->Flags().StringVar(&o.reason, "reason", "", "", "Optional tombstone reason");
    del->Flags().StringVar(&o.output, "output", "o", "text",
                           "Output format: text, json, compact, quiet");
    del->MutableSpec().run = [&o](cli::Command& c, const cli::Args& a) {
      return runRetrieveLogPolicyDelete(c, o, a);
    };
  }
  group->AddCommand(std::move(del));
  return group;
}

}  // namespace velmora::commands
