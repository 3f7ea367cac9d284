// `user delete`.
#include <memory>

#include "api/user_service.h"
#include "cli/flags.h"
#include "commands/shared/call.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"
#include "velmora/v1/user.pb.h"

namespace velmora::commands::user {
namespace {

using shared::PrincipalOptions;

// Builds and runs the command that deletes one human user by ID. The command's run lambda hands
// the single positional argument and the quiet flag to the runner, which describes the job to
// shared::RunDeleteByID as data: error texts, call options, request field, service method and
// confirmation wording. The ID goes in as raw text, paired with the message to use when it is not
// a valid user ID.
Status runDeleteUser(Command& cmd, const std::string& id, bool quiet) {
  return shared::RunDeleteByID(
      cmd, id,
      {.invalid_id = "invalid user ID",
       .options =
           [](const std::string& arg) {
             return net::Options{.Operation = "delete user", .Resource = "user", .ResourceID = arg};
           },
       .call = {.order = shared::CallOrder::kKeyFirst}},
      userClient, shared::RequestWithID(&v1::DeleteUserRequest::mutable_user_id),
      &api::UserServiceClient::DeleteUser,
      shared::DeletedText{.message = "Deleted user {}\n",
                          .write_failed = "failed to write deleted user confirmation",
                          .quiet = quiet,
                          .quiet_write_failed = "failed to write deleted user UUID"});
}

}  // namespace

// ExactArgs(1) is what makes reading a[0] in the run lambda valid, so loosening the argument rule
// means changing that lambda too.
std::unique_ptr<cli::Command> newDeleteCommand() {
  return shared::NewPrincipalCommand(
      {.use = "delete <user-id>",
       .short_help = "Permanently soft-delete a human user",
       .long_help = "Permanently soft-delete a human user.\n\nThe current "
                    "Velmora instance owner cannot be deleted until ownership "
                    "is transferred.",
       .example = "  velmora user delete <user-id>",
       .args = cli::ExactArgs(1),
       .calls = {.services = {"UserService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) {
        shared::AddDeleteFlags(f, o, "Output only the deleted user UUID");
      },
      [](Command& c, const Args& a, const PrincipalOptions& o) {
        return runDeleteUser(c, a[0], o.quiet);
      });
}

}  // namespace velmora::commands::user
