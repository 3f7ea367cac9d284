// `grant` create, list, get and revoke, for the canonical and the resource-scoped tree.
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/access_policy_service.h"
#include "base/error.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/access_policy_internal.h"
#include "commands/shared/access_policy_output.h"
#include "commands/shared/access_vocabulary.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::shared {
namespace access_policy {
namespace {

// Flag values of `grant create`. principal and allAuthenticated are two ways to name the one
// audience, and the request builder insists on exactly one. target is bound to flags only in the
// canonical tree; in a resource-scoped command it stays empty until the run lambda fills a copy.
struct authorizationGrantCreateOptions {
  std::string id;
  std::string principal;
  bool allAuthenticated = false;
  std::string operation;
  std::string selector;
  accessPolicyTargetOptions target;
  std::string format = "json";
};

// ---- grants --------------------------------------------------------------------

Result<v1::CreateAuthorizationGrantRequest> buildCreateAuthorizationGrantRequest(
    const authorizationGrantCreateOptions& o) {
  // Checks run in the order ID, audience, rule, and the first failure is returned, so a command
  // line with several mistakes reports one at a time. Nothing is sent from here.
  v1::CreateAuthorizationGrantRequest req;
  auto id = base::parseOptionalID(o.id, "authorization grant");
  if (!id) return std::unexpected(id.error());
  // id holds an optional inside a Result: the test above asks whether parsing failed, this one
  // whether there is an ID at all. Without one, grant_id stays unset.
  if (*id) req.set_grant_id(**id);
  // Of the four combinations, both and neither fail. A principal alone is parsed as a UUID, and
  // --all-authenticated alone selects the other audience.
  if (!o.principal.empty() && o.allAuthenticated) {
    return Fail("--principal and --all-authenticated are mutually exclusive");
  }
  if (!o.principal.empty()) {
    auto principal = base::ParseRequiredID(o.principal, "principal");
    if (!principal) return std::unexpected(principal.error());
    req.mutable_audience()->set_principal_id(*principal);
  } else if (!o.allAuthenticated) {
    return Fail("specify exactly one of --principal or --all-authenticated");
  } else {
    // The audience is a oneof, and calling the mutable accessor is enough to select this case
    // although no field inside it is set. Without the call the audience would carry no choice,
    // which authorizationGrantAudience prints as UNSPECIFIED.
    req.mutable_audience()->mutable_all_authenticated();
  }
  // Operation, selector and target are checked together, because whether a target is needed
  // depends on the selector.
  auto rule = buildAccessPolicyRule(o.operation, o.selector, o.target);
  if (!rule) return std::unexpected(rule.error());
  *req.mutable_rule() = std::move(*rule);
  return req;
}

Status runCreateAuthorizationGrant(Command& cmd, const authorizationGrantCreateOptions& o) {
  // The build result is handed over unopened; runCreate reports its error before it checks the
  // format or makes the call. The spec's fields are positional: no resource ID, 0 rate-limit
  // retries, and created set to true so that an empty grant in the reply counts as a failure.
  return runCreate(cmd, buildCreateAuthorizationGrantRequest(o), o.format,
                   {"create authorization grant", "authorization grant", "", 0, true},
                   &api::AccessPolicyServiceClient::CreateAuthorizationGrant,
                   renderAuthorizationGrant);
}

Status runGetAuthorizationGrant(Command& cmd, const std::string& id, const recordOptions& o) {
  // A read, so it allows 1 rate-limit retry where create and revoke allow 0. The lambda adds
  // include_revoked to the request; without that flag set, the request asks for live grants only.
  return runRecordByID(cmd, id, o, {"get authorization grant", "authorization grant", id, 1},
                       RequestWithID(&v1::GetAuthorizationGrantRequest::mutable_grant_id,
                                     [&](auto& req) { req.set_include_revoked(o.includeRevoked); }),
                       &api::AccessPolicyServiceClient::GetAuthorizationGrant,
                       renderAuthorizationGrant);
}

Status runRevokeAuthorizationGrant(Command& cmd, const std::string& id, const recordOptions& o) {
  // Only o.format matters here: the request carries the grant ID and nothing else.
  return runRecordByID(cmd, id, o, {"revoke authorization grant", "authorization grant", id, 0},
                       RequestWithID(&v1::RevokeAuthorizationGrantRequest::mutable_grant_id),
                       &api::AccessPolicyServiceClient::RevokeAuthorizationGrant,
                       renderAuthorizationGrant);
}

Status runListAuthorizationGrants(Command& cmd, const authorizationGrantListOptions& o) {
  // The target and then the output format are settled before RunList, so a bad flag fails without
  // a call. buildListRequest sets the target and include_revoked but not the paging values, which
  // go to RunList separately.
  auto req = buildListRequest<v1::ListAuthorizationGrantsRequest>(o);
  if (!req) return std::unexpected(req.error());
  auto format = ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  // authorizationGrantListOutput keeps a reference to o instead of copying it. That holds because
  // o, the value made by prepareList, lives until this handler returns.
  return RunList(cmd, accessPolicyCall({"list authorization grants", "authorization grant", "", 1}),
                 AccessPolicyClient, &api::AccessPolicyServiceClient::ListAuthorizationGrants,
                 std::move(*req), {.size = o.maxResults, .token = o.nextToken, .size_always = true},
                 *format, authorizationGrantListOutput(o));
}

// Fills the READ_ operation in the resource-scoped help example, so the example names the same
// resource as the command it belongs to.
std::string resourceEnumWord(const accessPolicyCommandScope& scope) {
  return normalizeEnumToken(scope.resourceCommand);
}

}  // namespace
}  // namespace access_policy

namespace {

using cli::Args;
using cli::Command;

}  // namespace

// scope and canonical decide different things: scope picks the flags, positional argument and help
// of create and list, while canonical only decides whether get and revoke are added.
std::unique_ptr<Command> newAuthorizationGrantCommand(const accessPolicyCommandScope& scope,
                                                      bool canonical) {
  using namespace access_policy;
  auto grant = std::make_unique<Command>(Command::Spec{
      .use = "grant",
      .short_help = "Manage direct authorization grants",
      .long_help = "Direct grants are individual authorization rules given to one principal or to\n"
                   "every authenticated principal, independent of code-defined role assignments.",
  });

  // create
  {
    std::string longHelp, example;
    // The help differs along with the accepted input: the resource-scoped text leaves out the
    // target flags and sends ANY and OWN to the canonical command, matching validateGrantSelector.
    if (scope.isResourceProjection()) {
      longHelp = fmt::format(
          "Create one direct grant attached to this {0}.\n\n"
          "The resource kind is fixed and the last positional argument is the {0} UUID.\n"
          "Give exactly one audience with --principal or --all-authenticated. These\n"
          "commands accept only the EXACT or DIRECT_MEMBERS_OF selectors; use\n"
          "velmora access-policy grant create for ANY or OWN.",
          scope.resourceCommand);
      example = fmt::format(
          "  velmora {0} access grant create <{1}> --principal <principal-id> \\\n"
          "    --operation READ_{2} --selector EXACT",
          scope.resourceCommand, scope.resourceIDName, resourceEnumWord(scope));
    } else {
      longHelp =
          "Create one direct authorization grant.\n\n"
          "Give exactly one audience with --principal or --all-authenticated. The ANY and\n"
          "OWN selectors take no resource target; EXACT and DIRECT_MEMBERS_OF need\n"
          "--resource-kind and, except for the singleton INSTANCE, --resource-id. The\n"
          "server stays authoritative for operation, selector, resource kind, audience,\n"
          "existence and compatibility.";
      example =
          "  # Let one principal read one space\n"
          "  velmora access-policy grant create --principal <principal-id> \\\n"
          "    --operation READ_SPACE --selector EXACT --resource-kind SPACE --resource-id "
          "<space-id>\n\n"
          "  # Let one principal update the spaces it owns\n"
          "  velmora access-policy grant create --principal <principal-id> \\\n"
          "    --operation UPDATE_SPACE --selector OWN";
    }
    auto create = std::make_unique<Command>(Command::Spec{
        .use = scope.use("create"),
        .short_help = "Create one direct authorization grant",
        .long_help = longHelp,
        .example = example,
        .args = scope.args(),
        .calls = {.services = {"AccessPolicyService"}},
    });
    // The run lambda below refers to o after this block has ended, so o is kept by the command.
    auto& o = create->Keep<authorizationGrantCreateOptions>();
    auto& f = create->Flags();
    f.StringVar(&o.id, "id", "", "", "Optional client-provided authorization-grant UUID");
    f.StringVar(&o.principal, "principal", "", "", "Principal UUID receiving the grant");
    f.BoolVar(&o.allAuthenticated, "all-authenticated", "", false,
              "Grant to every authenticated principal");
    f.StringVar(&o.operation, "operation", "", "",
                "Access-policy operation (for example READ_SPACE)");
    f.StringVar(&o.selector, "selector", "", "",
                scope.isResourceProjection()
                    ? "Resource selector: EXACT or DIRECT_MEMBERS_OF"
                    : "Resource selector: ANY, OWN, EXACT, or DIRECT_MEMBERS_OF");
    AddFormatFlag(f, o.format, kRecordFormat);
    // Not marked required, since a flag rule cannot say "only with EXACT or DIRECT_MEMBERS_OF".
    if (!scope.isResourceProjection()) addAccessPolicyTargetFlags(*create, o.target, false);
    markAccessPolicyFlagRequired(*create, "operation");
    markAccessPolicyFlagRequired(*create, "selector");
    // The selector is checked first, so `velmora space access grant create <space-id> --selector
    // ANY` fails before a request is built. The target is then put into a copy of the options,
    // which leaves the values bound to the flags untouched. scope is captured by value because the
    // caller's object may not outlive this function.
    create->MutableSpec().run = [scope, &o](Command& c, const Args& args) -> Status {
      VELMORA_TRY(scope.validateGrantSelector(o.selector));
      authorizationGrantCreateOptions run = o;
      run.target = scope.target(c, args, o.target);
      return runCreateAuthorizationGrant(c, run);
    };
    grant->AddCommand(std::move(create));
  }

  // Both trees get list. The plural "grants" goes into flag help, while the singular "grant"
  // becomes the noun in the next-page command, so it must match the name of this command group.
  addList(
      *grant, scope,
      {"List one page of grants attached to a resource", "grants",
       "Maximum grants in one page (server default 50)", "Output only authorization-grant UUIDs"},
      "grant", runListAuthorizationGrants);

  if (canonical) {
    // These texts are matched by position and all have the same type, so two swapped strings would
    // still compile: get usage, get summary, --include-revoked help, revoke usage, revoke summary.
    addGetAndRevoke(*grant,
                    {"get <grant-id>", "Get one live or historical authorization grant",
                     "Include a permanently revoked grant", "revoke <grant-id>",
                     "Permanently revoke an authorization grant"},
                    runGetAuthorizationGrant, runRevokeAuthorizationGrant);
  }
  return grant;
}

}  // namespace velmora::commands::shared
