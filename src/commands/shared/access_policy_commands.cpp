#include "commands/shared/access_policy_commands.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/access_policy_output.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {
namespace {

using cli::Args;
using cli::Command;

struct authorizationGrantCreateOptions {
  std::string id;
  std::string principal;
  bool allAuthenticated = false;
  std::string operation;
  std::string selector;
  accessPolicyTargetOptions target;
  std::string format = "json";
};

struct recordOptions {
  bool includeRevoked = false;
  std::string format = "json";
};

// The call of a handler once its request is built: usage off, API key,
// client, call, the reply required.
struct callSpec {
  std::string operation;
  std::string resource;
  std::string resourceID;
  int retries = 0;
};

CallSpec accessPolicyCall(const callSpec& spec) {
  return {.options = {.Operation = spec.operation,
                      .Resource = spec.resource,
                      .ResourceID = spec.resourceID,
                      .MaxRateLimitRetries = spec.retries},
          .order = CallOrder::kKeyFirst,
          .require_reply = true};
}

// The record or page of the reply.
template <typename Send, typename Request>
auto callAccessPolicy(Command& cmd, const callSpec& spec, Send send, const Request& req)
    -> Result<std::decay_t<decltype(**std::declval<internal::sentReply<
                                         Send, api::AccessPolicyServiceClient, Request>>())>> {
  auto reply = Call(cmd, accessPolicyCall(spec), AccessPolicyClient, send, req);
  if (!reply) return std::unexpected(reply.error());
  return std::move(**reply);
}

Result<std::string> requiredUUID(std::string_view text, std::string_view what) {
  auto id = base::uuidStringToBytes(text);
  if (!id) return WrapErr(fmt::format("invalid {} ID", what), id.error());
  return id;
}

// A get or revoke of one record: its UUID, the output format, the call (the
// record required in the reply), the record printed.
template <typename BuildRequest, typename Send, typename Reply>
Status runRecordByID(Command& cmd, const std::string& id, const recordOptions& o,
                     const callSpec& spec, BuildRequest request, Send send,
                     Status (*render)(Command&, const Reply*, const std::string&)) {
  Result<std::string> format;
  const RecordCall how{
      .invalid_id = fmt::format("invalid {} ID", spec.resource),
      .options = [spec](const std::string&) { return accessPolicyCall(spec).options; },
      .call = accessPolicyCall(spec)};
  return RunGetByID(
      cmd, id, how, AccessPolicyClient, request, send,
      [&](const Reply& r) { return render(cmd, &r, *format); },
      [&]() -> Status {
        format = CheckFormat(kRecordFormat, o.format);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

// ---- grants --------------------------------------------------------------------

Result<v1::CreateAuthorizationGrantRequest> buildCreateAuthorizationGrantRequest(
    const authorizationGrantCreateOptions& o) {
  v1::CreateAuthorizationGrantRequest req;
  auto id = base::parseOptionalID(o.id, "authorization grant");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_grant_id(**id);
  if (!o.principal.empty() && o.allAuthenticated) {
    return Fail("--principal and --all-authenticated are mutually exclusive");
  }
  if (!o.principal.empty()) {
    auto principal = requiredUUID(o.principal, "principal");
    if (!principal) return std::unexpected(principal.error());
    req.mutable_audience()->set_principal_id(*principal);
  } else if (!o.allAuthenticated) {
    return Fail("specify exactly one of --principal or --all-authenticated");
  } else {
    req.mutable_audience()->mutable_all_authenticated();
  }
  auto rule = buildAccessPolicyRule(o.operation, o.selector, o.target);
  if (!rule) return std::unexpected(rule.error());
  *req.mutable_rule() = std::move(*rule);
  return req;
}

Result<v1::AccessPolicyTarget> listTarget(const accessPolicyTargetOptions& t) {
  if (!t.kindSet && t.kind.empty()) return Fail("--resource-kind is required");
  return buildAccessPolicyTarget(t.kind, t.resourceID);
}

template <typename Req>
Result<Req> buildListRequest(const accessPolicyListOptions& o) {
  auto target = listTarget(o.target);
  if (!target) return std::unexpected(target.error());
  Req req;
  *req.mutable_assigned_resource() = std::move(*target);
  req.set_include_revoked(o.includeRevoked);
  req.set_max_results(o.maxResults);
  if (o.nextTokenSet) req.set_next_token(o.nextToken);
  return req;
}

Status runCreateAuthorizationGrant(Command& cmd, const authorizationGrantCreateOptions& o) {
  auto req = buildCreateAuthorizationGrantRequest(o);
  if (!req) return std::unexpected(req.error());
  auto format = CheckFormat(kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto grant = callAccessPolicy(cmd, {"create authorization grant", "authorization grant", "", 0},
                                &api::AccessPolicyServiceClient::CreateAuthorizationGrant, *req);
  if (!grant) return std::unexpected(grant.error());
  return renderAuthorizationGrant(cmd, &*grant, *format);
}

Status runGetAuthorizationGrant(Command& cmd, const std::string& id, const recordOptions& o) {
  return runRecordByID(cmd, id, o, {"get authorization grant", "authorization grant", id, 1},
                       RequestWithID(&v1::GetAuthorizationGrantRequest::mutable_grant_id,
                                     [&](auto& req) { req.set_include_revoked(o.includeRevoked); }),
                       &api::AccessPolicyServiceClient::GetAuthorizationGrant,
                       renderAuthorizationGrant);
}

Status runRevokeAuthorizationGrant(Command& cmd, const std::string& id, const recordOptions& o) {
  return runRecordByID(cmd, id, o, {"revoke authorization grant", "authorization grant", id, 0},
                       RequestWithID(&v1::RevokeAuthorizationGrantRequest::mutable_grant_id),
                       &api::AccessPolicyServiceClient::RevokeAuthorizationGrant,
                       renderAuthorizationGrant);
}

Status runListAuthorizationGrants(Command& cmd, const authorizationGrantListOptions& o) {
  auto req = buildListRequest<v1::ListAuthorizationGrantsRequest>(o);
  if (!req) return std::unexpected(req.error());
  auto format = ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto page = callAccessPolicy(cmd, {"list authorization grants", "authorization grant", "", 1},
                               &api::AccessPolicyServiceClient::ListAuthorizationGrants, *req);
  if (!page) return std::unexpected(page.error());
  return renderAuthorizationGrantList(cmd, &*page, o, *format);
}

// ---- role assignments ----------------------------------------------------------

Status runAssignRole(Command& cmd, const roleAssignmentCreateOptions& o) {
  auto req = buildAssignRoleRequest(o);
  if (!req) return std::unexpected(req.error());
  auto format = CheckFormat(kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto role = callAccessPolicy(cmd, {"assign role", "role assignment", "", 0},
                               &api::AccessPolicyServiceClient::AssignRole, *req);
  if (!role) return std::unexpected(role.error());
  return renderRoleAssignment(cmd, &*role, *format);
}

Status runGetRoleAssignment(Command& cmd, const std::string& id, const recordOptions& o) {
  return runRecordByID(cmd, id, o, {"get role assignment", "role assignment", id, 1},
                       RequestWithID(&v1::GetRoleAssignmentRequest::mutable_role_assignment_id,
                                     [&](auto& req) { req.set_include_revoked(o.includeRevoked); }),
                       &api::AccessPolicyServiceClient::GetRoleAssignment, renderRoleAssignment);
}

Status runRevokeRoleAssignment(Command& cmd, const std::string& id, const recordOptions& o) {
  return runRecordByID(cmd, id, o, {"revoke role assignment", "role assignment", id, 0},
                       RequestWithID(&v1::RevokeRoleAssignmentRequest::mutable_role_assignment_id),
                       &api::AccessPolicyServiceClient::RevokeRoleAssignment, renderRoleAssignment);
}

Status runListRoleAssignments(Command& cmd, const roleAssignmentListOptions& o) {
  auto req = buildListRequest<v1::ListRoleAssignmentsRequest>(o);
  if (!req) return std::unexpected(req.error());
  auto format = ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto page = callAccessPolicy(cmd, {"list role assignments", "role assignment", "", 1},
                               &api::AccessPolicyServiceClient::ListRoleAssignments, *req);
  if (!page) return std::unexpected(page.error());
  return renderRoleAssignmentList(cmd, &*page, o, *format);
}

// ---- shared pieces of the builders --------------------------------------------

void addListFlags(Command& cmd, accessPolicyListOptions& o, const char* noun, const char* maxHelp,
                  const char* quietHelp) {
  auto& f = cmd.Flags();
  f.BoolVar(&o.includeRevoked, "include-revoked", "i", false,
            fmt::format("Include permanently revoked {}", noun));
  f.Int32Var(&o.maxResults, "max-results", "", 0, maxHelp);
  f.StringVar(&o.nextToken, "next-token", "", "", "Opaque token for the next page");
  AddFormatFlag(f, o.format, kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, quietHelp);
  f.BoolVar(&o.noTruncate, "no-trunc", "", false, "Do not truncate table values");
}

// What a list action records before it runs.
accessPolicyListOptions prepareList(Command& cmd, const Args& args,
                                    const accessPolicyCommandScope& scope,
                                    const accessPolicyListOptions& bound, std::string_view noun) {
  accessPolicyListOptions o = bound;
  o.target = scope.target(cmd, args, bound.target);
  o.maxResultsSet = cmd.Changed("max-results");
  o.nextTokenSet = cmd.Changed("next-token");
  o.continuationUse = scope.continuationUse(noun, args);
  o.continuationTargetFlags = !scope.isResourceProjection();
  return o;
}

std::string resourceEnumWord(const accessPolicyCommandScope& scope) {
  return normalizeEnumToken(scope.resourceCommand);
}

}  // namespace

// ---- scope ---------------------------------------------------------------------

Result<std::unique_ptr<api::AccessPolicyServiceClient>> AccessPolicyClient(Command& cmd) {
  return cmd.Env().Client(api::NewAccessPolicyServiceClient);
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
  if (!isResourceProjection()) return fmt::format("velmora access-policy {} list", noun);
  return fmt::format(
      "velmora {} access {} list {}", resourceCommand, noun,
      base::ShellHintValue(args.empty() ? std::string() : args[0], base::HintQuote::kDouble));
}

Status accessPolicyCommandScope::validateGrantSelector(std::string_view raw) const {
  if (!isResourceProjection()) return Ok();
  auto selector = parseAccessPolicySelector(raw);
  if (!selector) {
    return Failf("invalid selector {} (expected EXACT or DIRECT_MEMBERS_OF)", base::Quote(raw));
  }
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
  if (required) markAccessPolicyFlagRequired(cmd, "resource-kind");
}

void markAccessPolicyFlagRequired(Command& cmd, std::string_view name) {
  cmd.MustMarkFlagRequired(name);
}

// ---- builders ------------------------------------------------------------------

std::unique_ptr<Command> newAuthorizationGrantCommand(const accessPolicyCommandScope& scope,
                                                      bool canonical) {
  auto grant = std::make_unique<Command>(Command::Spec{
      .use = "grant",
      .short_help = "Manage direct authorization grants",
      .long_help = "Direct grants are individual authorization rules given to one principal or to\n"
                   "every authenticated principal, independent of code-defined role assignments.",
  });

  // create
  {
    std::string longHelp, example;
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
    });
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
    if (!scope.isResourceProjection()) addAccessPolicyTargetFlags(*create, o.target, false);
    markAccessPolicyFlagRequired(*create, "operation");
    markAccessPolicyFlagRequired(*create, "selector");
    create->MutableSpec().run = [scope, &o](Command& c, const Args& args) -> Status {
      VELMORA_TRY(scope.validateGrantSelector(o.selector));
      authorizationGrantCreateOptions run = o;
      run.target = scope.target(c, args, o.target);
      return runCreateAuthorizationGrant(c, run);
    };
    grant->AddCommand(std::move(create));
  }

  // list
  {
    auto list = std::make_unique<Command>(Command::Spec{
        .use = scope.use("list"),
        .short_help = "List one page of grants attached to a resource",
        .args = scope.args(),
    });
    auto& o = list->Keep<accessPolicyListOptions>();
    addListFlags(*list, o, "grants", "Maximum grants in one page (server default 50)",
                 "Output only authorization-grant UUIDs");
    if (!scope.isResourceProjection()) addAccessPolicyTargetFlags(*list, o.target, true);
    list->MutableSpec().run = [scope, &o](Command& c, const Args& args) {
      return runListAuthorizationGrants(c, prepareList(c, args, scope, o, "grant"));
    };
    grant->AddCommand(std::move(list));
  }

  if (canonical) {
    auto get = std::make_unique<Command>(Command::Spec{
        .use = "get <grant-id>",
        .short_help = "Get one live or historical authorization grant",
        .args = cli::ExactArgs(1),
    });
    auto& go = get->Keep<recordOptions>();
    get->Flags().BoolVar(&go.includeRevoked, "include-revoked", "i", false,
                         "Include a permanently revoked grant");
    AddFormatFlag(get->Flags(), go.format, kRecordFormat);
    get->MutableSpec().run = [&go](Command& c, const Args& args) {
      return runGetAuthorizationGrant(c, args[0], go);
    };
    grant->AddCommand(std::move(get));

    auto revoke = std::make_unique<Command>(Command::Spec{
        .use = "revoke <grant-id>",
        .short_help = "Permanently revoke an authorization grant",
        .args = cli::ExactArgs(1),
    });
    auto& ro = revoke->Keep<recordOptions>();
    AddFormatFlag(revoke->Flags(), ro.format, kRecordFormat);
    revoke->MutableSpec().run = [&ro](Command& c, const Args& args) {
      return runRevokeAuthorizationGrant(c, args[0], ro);
    };
    grant->AddCommand(std::move(revoke));
  }
  return grant;
}

std::unique_ptr<Command> newRoleAssignmentCommand(const accessPolicyCommandScope& scope,
                                                  bool canonical) {
  auto roles = std::make_unique<Command>(Command::Spec{
      .use = canonical ? "role-assignment" : "role",
      .short_help = "Manage code-defined role assignments",
      .long_help = "Roles bundle several authorization capabilities. They are assigned at the\n"
                   "singleton instance or at one space, and are defined by the server, not\n"
                   "created by this client.",
  });

  // assign
  {
    std::string longHelp, example;
    if (scope.isResourceProjection()) {
      longHelp = fmt::format(
          "Assign one code-defined role within this {}.\n\n"
          "The last positional argument is the resource UUID; --principal and --role are\n"
          "named flags so that the recipient and the role stay unambiguous.",
          scope.resourceCommand);
      example = fmt::format(
          "  velmora {} access role assign <{}> --principal <principal-id> --role SPACE_ADMIN",
          scope.resourceCommand, scope.resourceIDName);
    } else {
      longHelp =
          "Assign one code-defined role to a principal.\n\n"
          "--principal names the HUMAN or SERVICE principal that receives the role and\n"
          "--role the role. The target is the instance or a space. The server validates\n"
          "the principal's state, role and target compatibility, duplicate assignments\n"
          "and the caller's MANAGE_ACCESS authority.";
      example =
          "  # Give a principal the USER role on the instance\n"
          "  velmora access-policy role-assignment assign --principal <principal-id> \\\n"
          "    --role USER --resource-kind INSTANCE\n\n"
          "  # Make a principal administrator of one space\n"
          "  velmora access-policy role-assignment assign --principal <principal-id> \\\n"
          "    --role SPACE_ADMIN --resource-kind SPACE --resource-id <space-id>";
    }
    auto assign = std::make_unique<Command>(Command::Spec{
        .use = scope.use("assign"),
        .short_help = "Assign one code-defined role to a principal",
        .long_help = longHelp,
        .example = example,
        .args = scope.args(),
    });
    auto& o = assign->Keep<roleAssignmentCreateOptions>();
    auto& f = assign->Flags();
    f.StringVar(&o.id, "id", "", "", "Optional client-provided role-assignment UUID");
    f.StringVar(&o.principal, "principal", "", "", "Principal UUID receiving the role");
    f.StringVar(&o.role, "role", "", "", "One code-defined role (for example SPACE_ADMIN)");
    AddFormatFlag(f, o.format, kRecordFormat);
    if (!scope.isResourceProjection()) addAccessPolicyTargetFlags(*assign, o.target, true);
    markAccessPolicyFlagRequired(*assign, "principal");
    markAccessPolicyFlagRequired(*assign, "role");
    assign->MutableSpec().run = [scope, &o](Command& c, const Args& args) {
      roleAssignmentCreateOptions run = o;
      run.target = scope.target(c, args, o.target);
      return runAssignRole(c, run);
    };
    roles->AddCommand(std::move(assign));
  }

  // list
  {
    auto list = std::make_unique<Command>(Command::Spec{
        .use = scope.use("list"),
        .short_help = "List one page of role assignments attached to a resource",
        .args = scope.args(),
    });
    auto& o = list->Keep<accessPolicyListOptions>();
    addListFlags(*list, o, "assignments", "Maximum assignments in one page (server default 50)",
                 "Output only role-assignment UUIDs");
    if (!scope.isResourceProjection()) addAccessPolicyTargetFlags(*list, o.target, true);
    const char* noun = scope.isResourceProjection() ? "role" : "role-assignment";
    list->MutableSpec().run = [scope, &o, noun](Command& c, const Args& args) {
      return runListRoleAssignments(c, prepareList(c, args, scope, o, noun));
    };
    roles->AddCommand(std::move(list));
  }

  if (canonical) {
    auto get = std::make_unique<Command>(Command::Spec{
        .use = "get <role-assignment-id>",
        .short_help = "Get one live or historical role assignment",
        .args = cli::ExactArgs(1),
    });
    auto& go = get->Keep<recordOptions>();
    get->Flags().BoolVar(&go.includeRevoked, "include-revoked", "i", false,
                         "Include a permanently revoked assignment");
    AddFormatFlag(get->Flags(), go.format, kRecordFormat);
    get->MutableSpec().run = [&go](Command& c, const Args& args) {
      return runGetRoleAssignment(c, args[0], go);
    };
    roles->AddCommand(std::move(get));

    auto revoke = std::make_unique<Command>(Command::Spec{
        .use = "revoke <role-assignment-id>",
        .short_help = "Permanently revoke a role assignment",
        .args = cli::ExactArgs(1),
    });
    auto& ro = revoke->Keep<recordOptions>();
    AddFormatFlag(revoke->Flags(), ro.format, kRecordFormat);
    revoke->MutableSpec().run = [&ro](Command& c, const Args& args) {
      return runRevokeRoleAssignment(c, args[0], ro);
    };
    roles->AddCommand(std::move(revoke));
  }
  return roles;
}

Result<v1::AssignRoleRequest> buildAssignRoleRequest(const roleAssignmentCreateOptions& o) {
  v1::AssignRoleRequest req;
  auto id = base::parseOptionalID(o.id, "role assignment");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_role_assignment_id(**id);
  auto principal = requiredUUID(o.principal, "principal");
  if (!principal) return std::unexpected(principal.error());
  req.set_principal_id(*principal);
  auto role = parseAccessPolicyRole(o.role);
  if (!role) return std::unexpected(role.error());
  req.set_role(*role);
  auto target = listTarget(o.target);
  if (!target) return std::unexpected(target.error());
  *req.mutable_assigned_resource() = std::move(*target);
  return req;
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
  const accessPolicyCommandScope scope{resourceCommand, resourceIDName, kind};
  access->AddCommand(newAuthorizationGrantCommand(scope, false));
  if (includeRoles) access->AddCommand(newRoleAssignmentCommand(scope, false));
  return access;
}

}  // namespace velmora::commands::shared
