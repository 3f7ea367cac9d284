// `user create|get|list|update|delete`, `user enrollment create|get|list|revoke`
// and `user enroll`, over UserService.
#include "commands/user/user.h"

#include <memory>

#include "cli/command.h"
#include "commands/families.h"
#include "commands/user/user_common.h"

namespace velmora::commands {

CommandPtr newUserCommand() {
  using cli::Command;
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "user",
      .short_help = commands::kUserShortHelp,
      .long_help = "Create, inspect, list, update, and permanently soft-delete human users.\n\n"
                   "Creating a user does not issue an API key, assign a role, or enroll an "
                   "authentication method.",
  });
  group->AddCommand(user::newCreateCommand());
  group->AddCommand(user::newGetCommand());
  group->AddCommand(user::newListCommand());
  group->AddCommand(user::newUpdateCommand());
  group->AddCommand(user::newDeleteCommand());
  group->AddCommand(user::newUserOnboardCommand());
  group->AddCommand(user::newUserEnrollmentCommand());
  group->AddCommand(user::newEnrollCommand());
  return group;
}

}  // namespace velmora::commands
