// Grant and role-assignment commands, built for either of two trees:
//
//   - the canonical tree under `access-policy` (create, list, get, revoke;
//     targets named with --resource-kind and --resource-id), and
//   - the resource-scoped `access` subtree that a resource command attaches
//     (create and list only; the kind fixed, the resource UUID positional;
//     grants limited to EXACT and DIRECT_MEMBERS_OF).
//
// A resource command attaches its subtree with one call:
//
//   spaceCmd.AddCommand(shared::newAccessPolicyResourceCommand(
//       "space", "space-id", v1::ACCESS_POLICY_RESOURCE_KIND_SPACE, /*includeRoles=*/true));
//
// which gives `velmora space access grant create <space-id>`,
// `... grant list <space-id>`, and (includeRoles) `... role assign|list <space-id>`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "commands/shared/access_vocabulary.h"
#include "velmora/v1/access_policy.pb.h"

namespace velmora::api {
class AccessPolicyServiceClient;
}

namespace velmora::commands::shared {

// The AccessPolicyService client of the command's environment (30 seconds).
Result<std::unique_ptr<api::AccessPolicyServiceClient>> AccessPolicyClient(cli::Command& cmd);

// Which tree a builder works for; the empty scope is the canonical tree.
struct accessPolicyCommandScope {
  std::string resourceCommand;  // "space"
  std::string resourceIDName;   // "space-id"
  v1::AccessPolicyResourceKind kind = v1::ACCESS_POLICY_RESOURCE_KIND_UNSPECIFIED;

  bool isResourceProjection() const { return kind != 0; }
  // "create" or "create <space-id>".
  std::string use(std::string_view verb) const;
  // No arguments (canonical) or exactly one (resource-scoped).
  cli::ArgsFunc args() const;
  // The target an action uses: the flags (canonical) or the fixed kind and
  // the positional UUID.
  accessPolicyTargetOptions target(cli::Command& cmd, const cli::Args& args,
                                   const accessPolicyTargetOptions& flags) const;
  // The head of a next-page hint: "velmora access-policy <noun> list" or
  // "velmora <resource> access <noun> list <quoted UUID>".
  std::string continuationUse(std::string_view noun, const cli::Args& args) const;
  // Resource-scoped grant creation accepts only EXACT and DIRECT_MEMBERS_OF.
  Status validateGrantSelector(std::string_view raw) const;
};

// --resource-kind and --resource-id bound to target; --resource-kind required
// when asked.
void addAccessPolicyTargetFlags(cli::Command& cmd, accessPolicyTargetOptions& target,
                                bool required);
// Marks a flag required; a missing flag is a defect of the command's own
// construction and stops the program.
void markAccessPolicyFlagRequired(cli::Command& cmd, std::string_view name);

// `grant` with create and list (and, canonical, get and revoke).
std::unique_ptr<cli::Command> newAuthorizationGrantCommand(const accessPolicyCommandScope& scope,
                                                           bool canonical);
// `role-assignment` (canonical) or `role` with assign and list (and,
// canonical, get and revoke).
std::unique_ptr<cli::Command> newRoleAssignmentCommand(const accessPolicyCommandScope& scope,
                                                       bool canonical);

// The `access` subcommand of a resource command.
std::unique_ptr<cli::Command> newAccessPolicyResourceCommand(const std::string& resourceCommand,
                                                             const std::string& resourceIDName,
                                                             v1::AccessPolicyResourceKind kind,
                                                             bool includeRoles);

// The values of `role-assignment assign`; also filled directly by user
// onboarding (role "USER", kind "INSTANCE" marked supplied).
struct roleAssignmentCreateOptions {
  std::string id;
  std::string principal;
  std::string role;
  accessPolicyTargetOptions target;
  std::string format = "json";
};
Result<v1::AssignRoleRequest> buildAssignRoleRequest(const roleAssignmentCreateOptions& o);

}  // namespace velmora::commands::shared
