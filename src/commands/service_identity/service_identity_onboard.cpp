// `service-identity onboard`: an identity, one direct grant per rule and a
// SCOPED API key whose ceiling is exactly those rules, with client-chosen IDs
// so that a run stopped half-way can be inspected.
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "api/access_policy_service.h"
#include "api/api_key_service.h"
#include "api/service_identity_service.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/service_identity/service_identity.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/access_vocabulary.h"
#include "commands/shared/apikey_requests.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/onboarding.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/raw_key.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/request_text.h"
#include "env/env.h"
#include "net/call.h"

namespace velmora::commands::service_identity {
using shared::RenderOnboardingJSON;
using shared::ReportOnboardingStep;

namespace {

using cli::Args;
using cli::Command;
using google::protobuf::util::MessageDifferencer;

// Flag values as typed, before any parsing. An empty id means that one is to be generated, and
// grantIDs pairs with grants by position.
struct serviceIdentityOnboardOptions {
  std::string id, displayName, description;
  std::vector<std::string> labels, grants, grantIDs;
  std::string apiKeyID;
  std::vector<std::string> keyLabels;
  std::string validFrom, expiresAt;
  std::string format = "table";
  bool quiet = false;
};

// Everything the run will send, fully built before the first call. IDs are kept as text for step
// reports and messages, while the requests hold the parsed form. grantIDs[i] belongs to
// createGrants[i].
struct serviceIdentityOnboardingPlan {
  std::string serviceIdentityID;
  std::vector<std::string> grantIDs;
  std::string apiKeyID;
  v1::CreateServiceIdentityRequest createIdentity;
  std::vector<v1::CreateAuthorizationGrantRequest> createGrants;
  v1::CreateApiKeyRequest createAPIKey;
};

// Filled in as the run proceeds, so after a failure it holds what was done up to then. The
// optional records stay empty for steps that didn't get that far.
struct serviceIdentityOnboardingResult {
  std::vector<shared::OnboardingStep> steps;
  std::optional<nlohmann::ordered_json> serviceIdentity;
  std::vector<nlohmann::ordered_json> grants;
  std::optional<nlohmann::ordered_json> apiKey;
  std::string rawAPIKey;
};

// Checks and builds all requests without calling a service. Doing this up front matters because
// completed steps aren't undone: a typo in the third grant must be found before the identity
// exists.
Result<serviceIdentityOnboardingPlan> buildServiceIdentityOnboardingPlan(
    const env::Env& env, const serviceIdentityOnboardOptions& o, bool descriptionSet) {
  // Empty --grant values are dropped first; the count check, the numbers in the messages and the
  // API-key request all use this filtered list.
  std::vector<std::string> grants;
  for (const auto& g : o.grants) {
    if (!g.empty()) grants.push_back(g);
  }
  if (grants.empty()) return Fail("specify at least one --grant");
  // Grant IDs are all or nothing, since they are matched by position. With 3 rules, 0 or 3 IDs
  // pass, while 2 are refused because it would be unclear which rule lacks one.
  if (!o.grantIDs.empty() && o.grantIDs.size() != grants.size()) {
    return Failf("--grant-id must be omitted or supplied once for each --grant ({} rules)",
                 grants.size());
  }
  serviceIdentityOnboardingPlan plan;
  // Generates an ID through the environment and passes on a failure to do so. IDs are picked here
  // rather than left to the server, so they are known even if a reply is lost.
  auto fresh = [&env](std::string* out) -> Status {
    auto id = env.newUUID();
    if (!id) return std::unexpected(id.error());
    *out = *id;
    return Ok();
  };
  if (!o.id.empty()) {
    plan.serviceIdentityID = o.id;
  } else {
    VELMORA_TRY(fresh(&plan.serviceIdentityID));
  }
  if (!o.apiKeyID.empty()) {
    plan.apiKeyID = o.apiKeyID;
  } else {
    VELMORA_TRY(fresh(&plan.apiKeyID));
  }
  // The ID text is set in either case by now, so the create request carries an explicit identity
  // ID rather than leaving the choice to the service.
  auto identity = buildCreateServiceIdentityRequest(plan.serviceIdentityID, o.displayName,
                                                    o.description, descriptionSet, o.labels);
  if (!identity) return std::unexpected(identity.error());
  plan.createIdentity = std::move(*identity);
  // The parsed ID is taken from the finished request, so each grant's audience is the same value
  // that the identity is created with.
  const std::string identityBytes = plan.createIdentity.service_identity_id();

  std::vector<v1::AccessPolicyRule> rules;
  std::vector<std::string> seenIDs;
  for (size_t i = 0; i < grants.size(); ++i) {
    auto rule = shared::parseAuthorizationRule(grants[i]);
    if (!rule) return WrapErr(fmt::format("invalid --grant value {}", i + 1), rule.error());
    // Parsed rules are compared, not their text, so two spellings of one rule count as duplicates.
    // For rules A, B, A the third pass (i = 2) matches the first entry and reports value 3.
    for (const auto& earlier : rules) {
      if (MessageDifferencer::Equals(earlier, *rule)) {
        return Failf("--grant value {} duplicates an earlier authorization rule", i + 1);
      }
    }
    std::string idText;
    if (!o.grantIDs.empty()) {
      idText = o.grantIDs[i];
    } else {
      VELMORA_TRY(fresh(&idText));
    }
    auto id = base::parseOptionalID(idText, "authorization grant");
    if (!id) return WrapErr(fmt::format("invalid --grant-id value {}", i + 1), id.error());
    const std::string bytes = id->value_or("");
    // Likewise, IDs are compared in parsed form, so a difference in how one UUID is written
    // doesn't hide a duplicate. Generated IDs go through the same check.
    for (const auto& s : seenIDs) {
      if (s == bytes) return Failf("--grant-id value {} duplicates an earlier grant UUID", i + 1);
    }
    seenIDs.push_back(bytes);
    plan.grantIDs.push_back(idText);
    v1::CreateAuthorizationGrantRequest req;
    if (*id) req.set_grant_id(**id);
    // The new identity is itself the principal that receives the grant, which is why its creation
    // has to come before any grant.
    req.mutable_audience()->set_principal_id(identityBytes);
    *req.mutable_rule() = *rule;
    plan.createGrants.push_back(std::move(req));
    rules.push_back(std::move(*rule));
  }
  // The key request gets the filtered grant strings and parses them by its own path. It is bound
  // to the planned identity ID, before that identity exists.
  auto key = shared::buildCreateApiKeyRequest(plan.apiKeyID, o.keyLabels, plan.serviceIdentityID,
                                              "scoped", grants, o.validFrom, o.expiresAt);
  if (!key) return std::unexpected(key.error());
  plan.createAPIKey = std::move(*key);
  // The rules have been parsed twice, once for the grants and once for the key. Both results must
  // agree in number and, in the loop below, in content and order; otherwise the key's limit would
  // differ from what was granted. The count is checked first so that the indexed access to ceiling
  // stays in range.
  if (static_cast<size_t>(plan.createAPIKey.ceiling_size()) != rules.size()) {
    return Fail("service-identity grant and API-key ceiling rule counts diverged");
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!MessageDifferencer::Equals(rules[i], plan.createAPIKey.ceiling(static_cast<int>(i)))) {
      return Failf("service-identity grant and API-key ceiling rule {} diverged", i + 1);
    }
  }
  return plan;
}

// Runs the plan strictly in order: identity, grants, key. It returns at the first failure and
// leaves the finished steps in result, so the caller can still show them.
Status executeServiceIdentityOnboarding(Command& cmd, const serviceIdentityOnboardingPlan& plan,
                                        serviceIdentityOnboardingResult& result) {
  // All steps are listed as NOT_RUN before the first call, so a run that stops early still shows
  // what was left. The positions are fixed: with two grants, 0 is the identity, 1 and 2 are the
  // grants and 3 is the key. The code below and the renderer rely on this layout.
  result.steps.push_back({"create service identity", "NOT_RUN", plan.serviceIdentityID, ""});
  for (size_t i = 0; i < plan.grantIDs.size(); ++i) {
    result.steps.push_back(
        {fmt::format("create grant {}", i + 1), "NOT_RUN", plan.grantIDs[i], ""});
  }
  result.steps.push_back({"create scoped API key", "NOT_RUN", plan.apiKeyID, ""});
  // Attached to failures because nothing is rolled back: repeating the command blindly could meet
  // records that already exist, so the user is pointed to the identity ID.
  const std::string guidance = fmt::format(
      "Completed steps are durable. Inspect service identity {} and its known grant/API-key IDs "
      "before resuming.",
      plan.serviceIdentityID);
  auto fail = [&](size_t step, const Error& e) -> Status {
    return Fail(shared::FailOnboardingStep(cmd.Err(), result.steps[step], e, guidance));
  };
  // The status is set before the report is written. If writing to stderr fails, the step still
  // counts as SUCCEEDED, as the record exists, but the run ends with an error.
  auto succeed = [&](size_t step, const char* reportFailure) -> Status {
    result.steps[step].Status = "SUCCEEDED";
    if (auto st = shared::ReportOnboardingStep(cmd.Err(), result.steps[step]); !st) {
      return WrapErr(reportFailure, st.error());
    }
    return Ok();
  };

  // Without a key nothing is called; each call carries it.
  if (auto key = shared::CallKey(cmd, {}); !key) return std::unexpected(key.error());
  VELMORA_TRY(shared::RunOnboardingStep(
      cmd,
      {.step = result.steps[0],
       .guidance = guidance,
       .options = {.Operation = "onboard service identity: create identity",
                   .Resource = "service identity",
                   .ResourceID = plan.serviceIdentityID},
       .empty_operation = "create service identity",
       .encode_failed = "failed to encode created service identity",
       .report_failed = "failed to report service-identity creation"},
      serviceIdentityClient, &api::ServiceIdentityServiceClient::CreateServiceIdentity,
      plan.createIdentity,
      [&](nlohmann::ordered_json j) { result.serviceIdentity = std::move(j); }));
  // Grant i uses step 1 + i, because the identity holds position 0. A failed grant ends the run,
  // so no key is issued for an identity that has just part of its rules.
  for (size_t i = 0; i < plan.createGrants.size(); ++i) {
    VELMORA_TRY(shared::RunOnboardingStep(
        cmd,
        {.step = result.steps[1 + i],
         .guidance = guidance,
         .options = {.Operation = fmt::format("onboard service identity: create grant {}", i + 1),
                     .Resource = "authorization grant",
                     .ResourceID = plan.grantIDs[i]},
         .empty_operation = "create authorization grant",
         .encode_failed = "failed to encode created authorization grant",
         .report_failed = "failed to report authorization-grant creation"},
        shared::AccessPolicyClient, &api::AccessPolicyServiceClient::CreateAuthorizationGrant,
        plan.createGrants[i],
        [&](nlohmann::ordered_json j) { result.grants.push_back(std::move(j)); }));
  }
  // The key is the final entry: with two grants there are four steps, so this is 3.
  const size_t last = result.steps.size() - 1;
  auto apiKeys_made = shared::ApiKeyClient(cmd);
  if (!apiKeys_made) return std::unexpected(apiKeys_made.error());
  auto apiKeys = std::move(*apiKeys_made);
  // Unlike the earlier steps, this reply carries two things, the metadata and the raw key, so the
  // call is made directly and both are checked here.
  auto key =
      shared::CallWith(env::Of(cmd).settings, shared::commandContext(cmd),
                       {.options = {.Operation = "onboard service identity: create scoped API key",
                                    .Resource = "API key",
                                    .ResourceID = plan.apiKeyID}},
                       *apiKeys, &api::ApiKeyServiceClient::CreateApiKey, plan.createAPIKey);
  if (!key) return fail(last, key.error());
  // A reply without metadata or without the raw key fails the step even though the call itself
  // returned, since the result would be of no use to the user.
  if (*key == nullptr || !(*key)->has_api_key_metadata() || (*key)->raw_api_key().empty()) {
    return fail(last, Error("create API key returned an incomplete response"));
  }
  result.steps[last].Status = "SUCCEEDED";
  auto j = shared::ProtoJSONValue((*key)->api_key_metadata());
  if (!j) return WrapErr("failed to encode created API key", j.error());
  result.apiKey = std::move(*j);
  result.rawAPIKey = (*key)->raw_api_key();
  return succeed(last, "failed to report API-key creation");
}

// Writes the result to stdout, or the JSON document for complete and partial runs alike. Only the
// JSON branch may see an unfinished result.
Status renderServiceIdentityOnboarding(Command& cmd, const std::string& format, bool complete,
                                       const serviceIdentityOnboardingResult& r) {
  if (format == "json") {
    nlohmann::ordered_json doc;
    doc["steps"] = shared::OnboardingStepsJSON(r.steps);
    // Parts that weren't reached are left out of the document rather than written as null or
    // empty, while the steps array is there in each case.
    if (r.serviceIdentity) doc["serviceIdentity"] = *r.serviceIdentity;
    if (!r.grants.empty()) doc["grants"] = r.grants;
    if (r.apiKey) doc["apiKey"] = *r.apiKey;
    if (!r.rawAPIKey.empty()) doc["rawApiKey"] = r.rawAPIKey;
    return shared::RenderOnboardingJSON(cmd.Out(), doc, "service-identity onboarding");
  }
  // The text formats have no place for partial results, so they print nothing after a failed run.
  // Past this point the steps are filled in, which makes front() and back() valid below.
  if (!complete) return Ok();
  std::ostream& out = cmd.Out();
  const std::string& identity = r.steps.front().ResourceID;
  const std::string& key = r.steps.back().ResourceID;
  // Quiet output is the key on a line by itself, suited to capture by a script; the line form of
  // the key is asked for instead of the cell form used by table and compact.
  if (format == "quiet") {
    out << shared::ShownRawKey(r.rawAPIKey, shared::KeyField::kLine) << "\n";
    VELMORA_TRY(
        shared::FlushedOrFail(out, "failed to write quiet service-identity onboarding result"));
  } else if (format == "table") {
    out << fmt::format(
        "Service Identity ID:  {}\nAPI Key ID:           {}\nRaw API Key:          {}\n", identity,
        key, shared::ShownRawKey(r.rawAPIKey, shared::KeyField::kCell));
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write service-identity onboarding result"));
    // Skips the first and last steps, which are the identity and the key. With four steps, i takes
    // 1 and 2, which are also the grant numbers shown.
    for (size_t i = 1; i + 1 < r.steps.size(); ++i) {
      out << fmt::format("Grant {} ID:          {}\n", i, r.steps[i].ResourceID);
      VELMORA_TRY(shared::FlushedOrFail(out, "failed to write service-identity grant result"));
    }
  } else if (format == "compact") {
    out << fmt::format("{}\t{}\t{}\n", identity, key,
                       shared::ShownRawKey(r.rawAPIKey, shared::KeyField::kCell));
    VELMORA_TRY(
        shared::FlushedOrFail(out, "failed to write compact service-identity onboarding result"));
  } else {
    return Failf("unsupported service-identity onboarding output format {}", base::Quote(format));
  }
  // The warning goes to stderr so that stdout holds just the result, even when quiet output is
  // piped. JSON has returned earlier and doesn't get it.
  cmd.Err() << "IMPORTANT: Save the raw API key value. It will not be shown again.\n";
  return shared::FlushedOrFail(cmd.Err(), "failed to write API-key credential warning");
}

// Orders the work so that the checks on format, plan and flag text come before the first call,
// after which mistakes can leave records behind.
Status runOnboard(Command& cmd, const serviceIdentityOnboardOptions& o) {
  const bool descriptionSet = cmd.Changed("description");
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto plan = buildServiceIdentityOnboardingPlan(env::Of(cmd), o, descriptionSet);
  if (!plan) return std::unexpected(plan.error());
  // Set once the plan is built, so errors from the steps above are raised while usage output is
  // still enabled, and later ones, such as a failed call, after it is turned off.
  cmd.SilenceUsage();
  VELMORA_TRY(shared::CheckGivenFlagsUTF8(cmd));
  serviceIdentityOnboardingResult result;
  Status run = executeServiceIdentityOnboarding(cmd, *plan, result);
  // Rendering happens even if the run failed, because JSON output must show the completed steps.
  // Both statuses are then combined, so a write failure isn't lost.
  Status rendered = renderServiceIdentityOnboarding(cmd, *format, static_cast<bool>(run), result);
  return shared::OnboardingOutcome(std::move(run), std::move(rendered));
}

}  // namespace

std::unique_ptr<Command> newServiceIdentityOnboardCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "onboard",
      .short_help = "Create a service identity, grants, and a scoped API key",
      .long_help =
          "Create one service identity, give it the requested direct grants, and issue a SCOPED\n"
          "API key with an identical immutable ceiling. The command uses separate RPCs; "
          "completed steps remain\ndurable if a later step fails, and generated UUIDs make every "
          "result inspectable.",
      .example = "  velmora service-identity onboard -n indexer \\\n"
                 "    --grant read-space:exact:space:<space-id> \\\n"
                 "    --grant read-memory:direct-members-of:space:<space-id>",
      .args = cli::NoArgs(),
      .calls = {.services = {"ServiceIdentityService", "AccessPolicyService", "ApiKeyService"}},
  });
  // The options are kept by the command itself. The flags write into them and the run callback
  // holds a reference, so they must live as long as the command does, not just until this function
  // returns.
  auto& o = cmd->Keep<serviceIdentityOnboardOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.id, "id", "", "", "Optional client-provided service-identity UUID");
  f.StringVar(&o.displayName, "display-name", "n", "", "Unique operator-facing name");
  f.StringVar(&o.description, "description", "", "", "Optional workload description");
  f.StringSliceVar(&o.labels, "label", "l", {}, "Service-identity label key=value (repeatable)");
  f.StringSliceVar(&o.grants, "grant", "", {},
                   "Granted rule OPERATION:SELECTOR[:RESOURCE_KIND:RESOURCE_UUID] (repeatable)");
  // Order matters here: the first --grant-id goes with the first --grant, and so on.
  f.StringSliceVar(&o.grantIDs, "grant-id", "", {},
                   "Optional client UUID for each --grant, in the same order (repeatable)");
  f.StringVar(&o.apiKeyID, "api-key-id", "", "", "Optional client-provided API-key UUID");
  f.StringSliceVar(&o.keyLabels, "key-label", "", {}, "API-key label key=value (repeatable)");
  f.StringVar(&o.validFrom, "valid-from", "", "", "Optional RFC3339 inclusive validity start");
  f.StringVar(&o.expiresAt, "expires-at", "", "", "Optional RFC3339 exclusive expiration");
  shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only the one-time raw API key");
  // A name and at least one grant flag are demanded at parsing; the plan still checks for rules
  // because a given --grant may be empty.
  cmd->MustMarkFlagRequired("display-name");
  cmd->MustMarkFlagRequired("grant");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runOnboard(c, o); };
  return cmd;
}

}  // namespace velmora::commands::service_identity
