// `user create|get|list|update|delete`, `user enrollment create|get|list|revoke`
// and `user enroll`, over UserService. The table, and delete, which is data
// on the shared runner.
#include "commands/user/user.h"

#include <memory>
#include <string>

#include "api/user_service.h"
#include "cli/command.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"
#include "commands/user/user_common.h"
#include "net/call.h"
#include "velmora/v1/user.pb.h"

namespace velmora::commands {
namespace user {
namespace {

// delete is data on the shared runner.
std::unique_ptr<Command> newDeleteCommand() {
  // The arguments describe the whole request path: the user ID is stored through mutable_user_id,
  // userClient supplies the connection, and DeleteUser is the method called on it. Changing the
  // request type means changing the field accessor and the client method with it, since all three
  // must agree.
  return shared::NewPrincipalDeleteCommand(
      {.use = "delete <user-id>",
       .short_help = "Permanently soft-delete a human user",
       .long_help = "Permanently soft-delete a human user.\n\nThe current "
                    "Velmora instance owner cannot be deleted until ownership "
                    "is transferred.",
       .example = "  velmora user delete <user-id>",
       .args = cli::ExactArgs(1),
       .calls = {.services = {"UserService"}}},
      "Output only the deleted user UUID",
      {.invalid_id = "invalid user ID",
       .options =
           [](const std::string& arg) {
             // ResourceID carries the argument as the user typed it, not the parsed UUID.
             return net::Options{.Operation = "delete user", .Resource = "user", .ResourceID = arg};
           },
       .call = {.order = shared::CallOrder::kKeyFirst}},
      &v1::DeleteUserRequest::mutable_user_id, userClient, &api::UserServiceClient::DeleteUser,
      {.message = "Deleted user {}\n",
       .write_failed = "failed to write deleted user confirmation",
       .quiet_write_failed = "failed to write deleted user UUID"});
}

}  // namespace
}  // namespace user

// Builds the parent command, which has no run function of its own; the work is done by the
// subcommands attached below.
CommandPtr newUserCommand() {
  using cli::Command;
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "user",
      .short_help = commands::kUserShortHelp,
      .long_help = "Create, inspect, list, update, and permanently soft-delete human users.\n\n"
                   "Creating a user does not issue an API key, assign a role, or enroll an "
                   "authentication method.",
  });
  // Each constructor hands over a finished command that the group then owns. Only the one for
  // delete is defined beside this table; the others are declared in user.h and user_common.h. A
  // new verb has to be added here to become reachable under `velmora user`.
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
