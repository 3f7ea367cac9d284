// `velmora system retrieve-log-policy create`.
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
#include "cli/command.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "commands/shared/model_flags.h"
#include "commands/system/retrieve_log_policy_common.h"
#include "commands/system/system_common.h"
#include "net/call.h"

namespace velmora::commands::system::retrieve_log_policy {
namespace {

// Raw flag text. IDs, labels and times are parsed only when the command runs, so their errors come
// from there and not from flag parsing.
struct CreateOptions {
  std::string id;
  shared::DescribeValues describe;
  bool matchAll = false;
  std::vector<std::string> requestorIDs, apiKeyIDs, spaceIDs, apiKeyLabels, spaceLabels;
  std::string activeFrom, activeUntil, output;
};

constexpr const char* kMatchAllWarning =
    "Warning: --match-all will log every authenticated RetrieveMemory call while the policy is "
    "active.\n";

// Converts the IDs in order and stops at the first bad one, quoting it as typed. The word names
// the kind of ID in the message, as in "invalid space ID". Duplicates are kept, and an empty list
// gives an empty result.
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

// Yields either match_all or exactly one clause holding all the scoped flags. Two --api-key-id
// values and a --space-id make one clause with two key IDs and one space ID, not three clauses.
Result<v1::RetrieveMemoryLogPolicyCondition> buildPolicyCondition(const CreateOptions& o) {
  v1::RetrieveMemoryLogPolicyCondition cond;
  if (o.matchAll) {
    // The contradiction is an error; ignoring the scoped flags would log far more calls than the
    // user asked for.
    if (!o.requestorIDs.empty() || !o.apiKeyIDs.empty() || !o.spaceIDs.empty() ||
        !o.apiKeyLabels.empty() || !o.spaceLabels.empty()) {
      return Fail("--match-all cannot be combined with scoped match flags");
    }
    cond.set_match_all(true);
    return cond;
  }
  v1::RetrieveMemoryLogPolicyConditionClause clause;
  // The five lists are parsed one after another and the first failure is returned, so a command
  // with several bad flags reports one at a time.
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
  // Reached when no scoped flag was given. Matching everything has to be requested by name and is
  // not what an omitted filter turns into.
  if (clause.requestor_user_ids().empty() && clause.api_key_ids().empty() &&
      clause.space_ids().empty() && clause.api_key_label_selectors().empty() &&
      clause.space_label_selectors().empty()) {
    return Fail("specify --match-all or at least one scoped match flag");
  }
  *cond.add_any_of() = std::move(clause);
  return cond;
}

// Builds the request from the flags and prints the created policy. Every parse error returns
// before the call, so a bad flag creates nothing on the server.
Status runRetrieveLogPolicyCreate(Command& cmd, const CreateOptions& o) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  // Checked ahead of the call, so that an unknown format cannot turn a policy already created into
  // a failed command.
  auto format = base::normalizeFormat(o.output, "text", kRecordFormats);
  if (!format) return std::unexpected(format.error());
  auto cond = buildPolicyCondition(o);
  if (!cond) return std::unexpected(cond.error());
  // Written to the error stream to keep the normal output parseable, for example as JSON. It must
  // stay above the move of the condition into the request. The flags below are still unchecked
  // here, so the warning can be followed by an error.
  if (cond->match_all()) cmd.Err() << kMatchAllWarning;
  auto labels = parseKeyValueFlags(o.describe.labels, "label");
  if (!labels) return std::unexpected(labels.error());

  v1::CreateRetrieveMemoryLogPolicyRequest req;
  req.set_display_name(o.describe.display_name);
  *req.mutable_condition() = std::move(*cond);
  for (auto& [k, v] : *labels) (*req.mutable_labels())[k] = v;
  // The result has two layers: the outer one tells whether the text was valid, the inner one
  // whether an ID was given at all. Hence the two tests and the double dereference; without an ID
  // the field stays unset.
  auto id = base::parseOptionalID(o.id, "policy");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_policy_id(**id);
  if (!o.describe.description.empty()) req.set_description(o.describe.description);
  // A blank time leaves the field unset instead of sending a zero time, which would mean 1970. The
  // same holds for the end time below.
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
          .timeout = retrieveLogPolicyRequestTimeout,
          .require_record = true},
      sharedAdminClient, &api::AdminServiceClient::CreateRetrieveMemoryLogPolicy, req);
  if (!reply) return std::unexpected(reply.error());
  // Takes the same operation text as the call above, so an error about a reply without a policy
  // names the same action.
  return renderReplyPolicy(cmd, *reply, *format, "create RetrieveMemory log policy");
}

}  // namespace

CommandPtr newCreateCommand() {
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
      .calls = {.services = {"AdminService"}},
  });
  {
    // The command owns the options; the flags and the callback hold references into them after
    // this function returns.
    auto& o = create->Keep<CreateOptions>();
    auto& f = create->Flags();
    f.StringVar(&o.id, "policy-id", "", "", "Optional policy UUID");
    // Binds the name, description and labels to the nested describe struct, from which the run
    // function reads them.
    shared::AddDescribeFlags(f, o.describe,
                             {.display_name = "Human-readable policy name",
                              .description = "Optional policy description",
                              .labels = "Policy label key=value (repeatable)",
                              .labels_shorthand = ""});
    f.BoolVar(&o.matchAll, "match-all", "", false, "Match every authenticated RetrieveMemory call");
    // The slice flags can be repeated and collect their values in one list. They start out empty,
    // which is how buildPolicyCondition tells that a filter was not used.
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
    // The flag itself comes from AddDescribeFlags, so this has to follow that call.
    create->MustMarkFlagRequired("display-name");
    create->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) {
      return runRetrieveLogPolicyCreate(c, o);
    };
  }
  return create;
}

}  // namespace velmora::commands::system::retrieve_log_policy
