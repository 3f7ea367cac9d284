// `user delete`.
#include "api/user_service.h"
#include "commands/shared/call.h"
#include "commands/shared/record_runners.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"
#include "velmora/v1/user.pb.h"

namespace velmora::commands::principal::users {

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

}  // namespace velmora::commands::principal::users
