// `velmora system retrieve-log-policy`: the immutable policies that make the
// server log matching RetrieveMemory calls while they are active.
#include <utility>

#include "api/admin_service.h"
#include "base/error.h"
#include "base/format.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/record_runners.h"
#include "commands/system/retrieve_log_policy_common.h"
#include "commands/system/system_common.h"
#include "net/call.h"

namespace velmora::commands::system::retrieve_log_policy {
namespace {

struct GetOptions {
  bool includeDeleted = false;
  std::string output;
};
struct DeleteOptions {
  std::string reason, output;
};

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

}  // namespace
}  // namespace velmora::commands::system::retrieve_log_policy

namespace velmora::commands {

CommandPtr NewRetrieveLogPolicyCommand() {
  using namespace system::retrieve_log_policy;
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
