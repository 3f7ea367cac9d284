// `role-assignment` (or `role`) assign, list, get and revoke, for the canonical and the
// resource-scoped tree.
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

// ---- role assignments ----------------------------------------------------------

Status runAssignRole(Command& cmd, const roleAssignmentCreateOptions& o) {
  // The request is passed on as a Result, so a flag that does not parse reaches runCreate as an
  // error, not as a half-filled message.
  return runCreate(cmd, buildAssignRoleRequest(o), o.format,
                   {"assign role", "role assignment", "", 0, true},
                   &api::AccessPolicyServiceClient::AssignRole, renderRoleAssignment);
}

// The id is passed twice: once to be parsed into the request, once as text inside the call
// description. The lambda adds include_revoked to the request and captures o by reference, so it
// may run only while the caller's options are alive.
Status runGetRoleAssignment(Command& cmd, const std::string& id, const recordOptions& o) {
  return runRecordByID(cmd, id, o, {"get role assignment", "role assignment", id, 1},
                       RequestWithID(&v1::GetRoleAssignmentRequest::mutable_role_assignment_id,
                                     [&](auto& req) { req.set_include_revoked(o.includeRevoked); }),
                       &api::AccessPolicyServiceClient::GetRoleAssignment, renderRoleAssignment);
}

// Shares runRecordByID with the get command, but hands RequestWithID no extra setter: the request
// built here carries the ID, and o.includeRevoked is not copied into it.
Status runRevokeRoleAssignment(Command& cmd, const std::string& id, const recordOptions& o) {
  return runRecordByID(cmd, id, o, {"revoke role assignment", "role assignment", id, 0},
                       RequestWithID(&v1::RevokeRoleAssignmentRequest::mutable_role_assignment_id),
                       &api::AccessPolicyServiceClient::RevokeRoleAssignment, renderRoleAssignment);
}

// The target is parsed before the output format is resolved, so with both wrong the target's error
// is the one returned. Both checks come before RunList gets the call.
Status runListRoleAssignments(Command& cmd, const roleAssignmentListOptions& o) {
  auto req = buildListRequest<v1::ListRoleAssignmentsRequest>(o);
  if (!req) return std::unexpected(req.error());
  auto format = ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  // The options go to roleAssignmentListOutput whole because the next-page command has to repeat
  // the list flags, not just the token.
  return RunList(cmd, accessPolicyCall({"list role assignments", "role assignment", "", 1}),
                 AccessPolicyClient, &api::AccessPolicyServiceClient::ListRoleAssignments,
                 std::move(*req), {.size = o.maxResults, .token = o.nextToken, .size_always = true},
                 *format, roleAssignmentListOutput(o));
}

}  // namespace
}  // namespace access_policy

namespace {

using cli::Args;
using cli::Command;

}  // namespace

// Two switches shape the tree and are read separately: canonical picks the command name and adds
// get and revoke, while scope.isResourceProjection() picks the help, the flags and the name handed
// to the list command. A caller must pass a matching pair, or the command's own name and the one
// given to addList disagree.
std::unique_ptr<Command> newRoleAssignmentCommand(const accessPolicyCommandScope& scope,
                                                  bool canonical) {
  using namespace access_policy;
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
      // With resourceCommand "space" and resourceIDName "space-id" this reads "velmora space
      // access role assign <space-id> --principal <principal-id> --role SPACE_ADMIN".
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
        .calls = {.services = {"AccessPolicyService"}},
    });
    // The flags write into o and the run callback reads it after this function has returned, so it
    // is kept with the command; a local variable would leave both with dangling references.
    auto& o = assign->Keep<roleAssignmentCreateOptions>();
    auto& f = assign->Flags();
    f.StringVar(&o.id, "id", "", "", "Optional client-provided role-assignment UUID");
    f.StringVar(&o.principal, "principal", "", "", "Principal UUID receiving the role");
    f.StringVar(&o.role, "role", "", "", "One code-defined role (for example SPACE_ADMIN)");
    AddFormatFlag(f, o.format, kRecordFormat);
    // In a resource-scoped tree the target comes from the command path and the positional UUID, so
    // no target flags are registered there.
    if (!scope.isResourceProjection()) addAccessPolicyTargetFlags(*assign, o.target, true);
    markAccessPolicyFlagRequired(*assign, "principal");
    markAccessPolicyFlagRequired(*assign, "role");
    // scope is captured by value because the parameter is only a reference that may be gone when
    // the command runs; o is captured by reference so that the callback sees the values parsed
    // from the flags.
    assign->MutableSpec().run = [scope, &o](Command& c, const Args& args) {
      // Works on a copy: the resolved target replaces the raw one in run, and the options bound to
      // the flags stay as they were parsed.
      roleAssignmentCreateOptions run = o;
      run.target = scope.target(c, args, o.target);
      return runAssignRole(c, run);
    };
    // assign is null after the move, so its flags and callback must be in place before this.
    roles->AddCommand(std::move(assign));
  }

  addList(
      *roles, scope,
      {"List one page of role assignments attached to a resource", "assignments",
       "Maximum assignments in one page (server default 50)", "Output only role-assignment UUIDs"},
      scope.isResourceProjection() ? "role" : "role-assignment", runListRoleAssignments);

  // Get and revoke address an assignment by its own UUID and need no resource, so they are added
  // to the canonical tree alone; the resource-scoped one has assign and list.
  if (canonical) {
    addGetAndRevoke(*roles,
                    {"get <role-assignment-id>", "Get one live or historical role assignment",
                     "Include a permanently revoked assignment", "revoke <role-assignment-id>",
                     "Permanently revoke a role assignment"},
                    runGetRoleAssignment, runRevokeRoleAssignment);
  }
  return roles;
}

// Checks run in the order assignment ID, principal, role, target, and the first failure is
// returned: with a bad principal and a bad role, only the principal is reported.
Result<v1::AssignRoleRequest> buildAssignRoleRequest(const roleAssignmentCreateOptions& o) {
  using namespace access_policy;
  v1::AssignRoleRequest req;
  auto id = base::parseOptionalID(o.id, "role assignment");
  if (!id) return std::unexpected(id.error());
  // id is a Result holding an optional: the first * yields the optional, the second the ID.
  // Without --id the field stays unset.
  if (*id) req.set_role_assignment_id(**id);
  auto principal = base::ParseRequiredID(o.principal, "principal");
  if (!principal) return std::unexpected(principal.error());
  req.set_principal_id(*principal);
  // An empty --role does not slip through: it becomes the bare prefix, which the role lookup
  // refuses with the list of choices.
  auto role = parseAccessPolicyRole(o.role);
  if (!role) return std::unexpected(role.error());
  req.set_role(*role);
  auto target = listTarget(o.target);
  if (!target) return std::unexpected(target.error());
  *req.mutable_assigned_resource() = std::move(*target);
  return req;
}

}  // namespace velmora::commands::shared
