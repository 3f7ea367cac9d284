/*
 * Builds the list, get and revoke commands that grants and role assignments share, and the
 * `access` subtree of a resource command. Building and running are separate: builders register
 * flags into options kept by the command, and the run lambdas later read those options and call
 * the handler passed in as a function pointer. A list also resolves its target and next-page hint
 * through the scope before its handler runs. The scope is in resource mode when its kind is
 * nonzero, and that one test decides usage text, positional arguments, target flags and hints.
 */
#include "commands/shared/access_policy_commands.h"

#include <utility>

#include <fmt/format.h>

#include "api/access_policy_service.h"
#include "base/text.h"
#include "cli/flags.h"
#include "commands/shared/access_policy_internal.h"
#include "commands/shared/access_policy_output.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/call.h"

namespace velmora::commands::shared {
namespace access_policy {

// Handlers state only what differs between calls; key-first order and a required reply are fixed
// here. callAccessPolicy unwraps the reply after testing only for an error, so it depends on
// require_reply. A create also sets require_record, which rejects a reply with no field set.
CallSpec accessPolicyCall(const callSpec& spec) {
  return {.options = {.Operation = spec.operation,
                      .Resource = spec.resource,
                      .ResourceID = spec.resourceID,
                      .MaxRateLimitRetries = spec.retries},
          .order = CallOrder::kKeyFirst,
          .require_reply = true,
          .require_record = spec.created};
}

Result<v1::AccessPolicyTarget> listTarget(const accessPolicyTargetOptions& t) {
  // Fails only when the kind was neither given nor filled in. An explicit empty --resource-kind
  // passes this test and is left to buildAccessPolicyTarget.
  if (!t.kindSet && t.kind.empty()) return Fail("--resource-kind is required");
  return buildAccessPolicyTarget(t.kind, t.resourceID);
}

// ---- shared pieces of the builders --------------------------------------------

namespace {

// What a list action records before it runs.
accessPolicyListOptions prepareList(Command& cmd, const Args& args,
                                    const accessPolicyCommandScope& scope,
                                    const accessPolicyListOptions& bound, std::string_view noun) {
  // Works on a copy, so the options bound to the flags stay as parsed while the derived fields are
  // filled in.
  accessPolicyListOptions o = bound;
  o.target = scope.target(cmd, args, bound.target);
  // Changed tells an explicit --max-results 0 from the default 0; accessPolicyContinuation repeats
  // the flag only when it was given.
  o.maxResultsSet = cmd.Changed("max-results");
  o.nextTokenSet = cmd.Changed("next-token");
  o.continuationUse = scope.continuationUse(noun, args);
  // A resource-scoped hint already holds the UUID in its head and fixes the kind, so only the
  // canonical hint adds target flags.
  o.continuationTargetFlags = !scope.isResourceProjection();
  return o;
}

}  // namespace

void addList(Command& group, const accessPolicyCommandScope& scope, const listCommandTexts& texts,
             std::string_view record, listRun run) {
  auto list = std::make_unique<Command>(Command::Spec{
      .use = scope.use("list"),
      .short_help = texts.short_help,
      .args = scope.args(),
      .calls = {.services = {"AccessPolicyService"}},
  });
  // Flags write into o when the command line is parsed, after this function has returned, so o has
  // to live with the command and not on this stack frame.
  auto& o = list->Keep<accessPolicyListOptions>();
  auto& f = list->Flags();
  f.BoolVar(&o.includeRevoked, "include-revoked", "i", false,
            fmt::format("Include permanently revoked {}", texts.noun));
  f.Int32Var(&o.maxResults, "max-results", "", 0, texts.max_help);
  f.StringVar(&o.nextToken, "next-token", "", "", "Opaque token for the next page");
  AddFormatFlag(f, o.format, kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, texts.quiet_help);
  f.BoolVar(&o.noTruncate, "no-trunc", "", false, "Do not truncate table values");
  if (!scope.isResourceProjection()) addAccessPolicyTargetFlags(*list, o.target, true);
  // scope and record are copied because the caller's may be gone when the command runs, as with
  // the local scope in newAccessPolicyResourceCommand. o is captured by reference, since a copy
  // taken now would hold the defaults and not the parsed flags.
  list->MutableSpec().run = [scope, &o, record = std::string(record), run](Command& c,
                                                                           const Args& args) {
    return run(c, prepareList(c, args, scope, o, record));
  };
  group.AddCommand(std::move(list));
}

void addGetAndRevoke(Command& group, const recordCommandTexts& texts, recordRun get,
                     recordRun revoke) {
  auto getCmd = std::make_unique<Command>(Command::Spec{
      .use = texts.get_use,
      .short_help = texts.get_short,
      .args = cli::ExactArgs(1),
      .calls = {.services = {"AccessPolicyService"}},
  });
  auto& go = getCmd->Keep<recordOptions>();
  getCmd->Flags().BoolVar(&go.includeRevoked, "include-revoked", "i", false,
                          texts.include_revoked_help);
  AddFormatFlag(getCmd->Flags(), go.format, kRecordFormat);
  // args[0] relies on the ExactArgs(1) set above.
  getCmd->MutableSpec().run = [&go, get](Command& c, const Args& args) {
    return get(c, args[0], go);
  };
  group.AddCommand(std::move(getCmd));

  auto revokeCmd = std::make_unique<Command>(Command::Spec{
      .use = texts.revoke_use,
      .short_help = texts.revoke_short,
      .args = cli::ExactArgs(1),
      .calls = {.services = {"AccessPolicyService"}},
  });
  // Revoke registers no --include-revoked, so includeRevoked stays false in its options.
  auto& ro = revokeCmd->Keep<recordOptions>();
  AddFormatFlag(revokeCmd->Flags(), ro.format, kRecordFormat);
  revokeCmd->MutableSpec().run = [&ro, revoke](Command& c, const Args& args) {
    return revoke(c, args[0], ro);
  };
  group.AddCommand(std::move(revokeCmd));
}

}  // namespace access_policy

namespace {

using cli::Args;
using cli::Command;

}  // namespace

// ---- scope ---------------------------------------------------------------------

Result<std::unique_ptr<api::AccessPolicyServiceClient>> AccessPolicyClient(Command& cmd) {
  return env::Of(cmd).Client(api::NewAccessPolicyServiceClient);
}

std::string accessPolicyCommandScope::use(std::string_view verb) const {
  if (!isResourceProjection()) return std::string(verb);
  return fmt::format("{} <{}>", verb, resourceIDName);
}

cli::ArgsFunc accessPolicyCommandScope::args() const {
  return isResourceProjection() ? cli::ExactArgs(1) : cli::NoArgs();
}

accessPolicyTargetOptions accessPolicyCommandScope::target(
    Command& cmd, const Args& args, const accessPolicyTargetOptions& flags) const {
  // Returns before asking about the target flags, which resource-scoped commands do not register.
  // Both Set fields are true as if the user had typed the values, so listTarget accepts the kind.
  if (isResourceProjection()) {
    return {.kind = accessPolicyResourceKindName(kind),
            .resourceID = args.empty() ? std::string() : args[0],
            .kindSet = true,
            .resourceIDSet = true};
  }
  accessPolicyTargetOptions t = flags;
  t.kindSet = cmd.Changed("resource-kind");
  t.resourceIDSet = cmd.Changed("resource-id");
  return t;
}

std::string accessPolicyCommandScope::continuationUse(std::string_view noun,
                                                      const Args& args) const {
  // With noun `grant` this gives `velmora access-policy grant list`; for the space command it
  // gives `velmora space access grant list` and the quoted UUID.
  if (!isResourceProjection()) return fmt::format("velmora access-policy {} list", noun);
  return fmt::format(
      "velmora {} access {} list {}", resourceCommand, noun,
      base::ShellHintValue(args.empty() ? std::string() : args[0], base::HintQuote::kDouble));
}

Status accessPolicyCommandScope::validateGrantSelector(std::string_view raw) const {
  // The canonical tree accepts more selectors, so its text passes unparsed here and is handled
  // when the rule is built.
  if (!isResourceProjection()) return Ok();
  auto selector = parseAccessPolicySelector(raw);
  if (!selector) {
    return Failf("invalid selector {} (expected EXACT or DIRECT_MEMBERS_OF)", base::Quote(raw));
  }
  // A word that parses can still fall outside the allowed pair: ANY is refused here with a pointer
  // to the canonical command, while an unknown word has already failed above.
  if (*selector != v1::ACCESS_POLICY_SELECTOR_EXACT &&
      *selector != v1::ACCESS_POLICY_SELECTOR_DIRECT_MEMBERS_OF) {
    return Failf("selector {} is not available on resource-scoped commands; use {}",
                 accessPolicySelectorName(*selector),
                 base::Quote("velmora access-policy grant create"));
  }
  return Ok();
}

void addAccessPolicyTargetFlags(Command& cmd, accessPolicyTargetOptions& target, bool required) {
  cmd.Flags().StringVar(&target.kind, "resource-kind", "", "",
                        "Typed policy target kind (for example INSTANCE or SPACE)");
  cmd.Flags().StringVar(&target.resourceID, "resource-id", "", "",
                        "Policy target UUID; omit for INSTANCE");
  // Grant creation passes false, since ANY and OWN take no target; list passes true.
  if (required) markAccessPolicyFlagRequired(cmd, "resource-kind");
}

void markAccessPolicyFlagRequired(Command& cmd, std::string_view name) {
  cmd.MustMarkFlagRequired(name);
}

std::unique_ptr<Command> newAccessPolicyResourceCommand(const std::string& resourceCommand,
                                                        const std::string& resourceIDName,
                                                        v1::AccessPolicyResourceKind kind,
                                                        bool includeRoles) {
  auto access = std::make_unique<Command>(Command::Spec{
      .use = "access",
      .short_help = "Manage access to this resource",
      .long_help = fmt::format(
          "Manage access policies attached to a {}.\n\n"
          "These convenience commands use the same request builders, RPCs and output as the\n"
          "canonical velmora access-policy commands. The resource kind is fixed and the\n"
          "resource UUID is given to each create or list; get and revoke remain canonical\n"
          "because those calls identify a record by its own UUID.",
          resourceCommand),
  });
  // kind must not be the zero UNSPECIFIED: isResourceProjection looks at kind alone, so the names
  // would be ignored and the children built with canonical flags. The false passed below leaves
  // out get and revoke.
  const accessPolicyCommandScope scope{resourceCommand, resourceIDName, kind};
  access->AddCommand(newAuthorizationGrantCommand(scope, false));
  if (includeRoles) access->AddCommand(newRoleAssignmentCommand(scope, false));
  return access;
}

}  // namespace velmora::commands::shared
