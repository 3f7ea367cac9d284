// `access-policy`: the canonical tree of checks, direct grants and role
// assignments. The grant and role-assignment commands are the shared ones
// that resource commands also attach under `access`.
#include <memory>

#include "cli/command.h"
#include "commands/accesspolicy/access_policy.h"
#include "commands/families.h"
#include "commands/shared/access_policy_commands.h"

namespace velmora::commands {

// Builds a parent that only groups its three subcommands: no run handler is set on it here, unlike
// on the check command. Ownership passes to the caller.
CommandPtr NewAccessPolicyCommand() {
  // Designated initializers must follow the order in which Spec declares its fields, so a new
  // field can't be put just anywhere in this list.
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "access-policy",
      .short_help = commands::kAccessPolicyShortHelp,
      .long_help =
          "Manage authorization grants and role assignments.\n"
          "\n"
          "A direct grant gives one principal, or every authenticated principal, one\n"
          "operation over a selector. A role assignment attaches a code-defined bundle of\n"
          "capabilities to the singleton instance or to one space. Revocation keeps both\n"
          "kinds of record as audit history.\n"
          "\n"
          "Resource commands such as velmora space access give shorter paths for create and\n"
          "list; this canonical command is the one for inspecting or revoking a record by\n"
          "its own UUID.",
      .example = "  # Let one principal read one space\n"
                 "  velmora access-policy grant create --principal <principal-id> \\\n"
                 "    --operation READ_SPACE --selector EXACT --resource-kind SPACE \\\n"
                 "    --resource-id <space-id>\n"
                 "\n"
                 "  # Make one principal administrator of a space\n"
                 "  velmora access-policy role-assignment assign --principal <principal-id> \\\n"
                 "    --role SPACE_ADMIN --resource-kind SPACE --resource-id <space-id>",
  });
  cmd->AddCommand(accesspolicy::newCheckAuthorizationsCommand());
  // The scope is left at its defaults, with no resource filled in here. As a const object without
  // an initializer it compiles only while its type gives its members defaults or has a constructor
  // of its own.
  const shared::accessPolicyCommandScope canonical;
  // Both shared trees get the same scope and the same second argument; change the two calls
  // together if they are to keep behaving alike.
  cmd->AddCommand(shared::newAuthorizationGrantCommand(canonical, true));
  cmd->AddCommand(shared::newRoleAssignmentCommand(canonical, true));
  return cmd;
}

}  // namespace velmora::commands
