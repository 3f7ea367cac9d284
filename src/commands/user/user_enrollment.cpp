// `user enrollment`: the group of create, get, list and revoke.
#include <memory>

#include "cli/command.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"

namespace velmora::commands::user {

// Assembles the parent command for enrollment credentials and attaches the create, get, list and
// revoke subcommands. It sets no run handler of its own; the work sits in the children. A new
// subcommand has to be added here to become reachable through this group.
std::unique_ptr<cli::Command> newUserEnrollmentCommand() {
  auto group = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "enrollment",
      .short_help = "Manage one-time human enrollment credentials",
      .long_help = "Create, inspect, list, and revoke one-time credentials that let dormant human "
                   "users\npublish their first API key. Raw enrollment credentials are returned "
                   "only by create.",
  });
  group->AddCommand(newEnrollmentCreateCommand());
  group->AddCommand(newEnrollmentGetCommand());
  group->AddCommand(newEnrollmentListCommand());
  group->AddCommand(newEnrollmentRevokeCommand());
  return group;
}

}  // namespace velmora::commands::user
