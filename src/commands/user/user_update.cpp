// `user update`.
#include "api/user_service.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::principal::users {

Status runUpdateUser(Command& cmd, const std::string& id, const PrincipalOptions& o) {
  v1::UpdateUserRequest req;
  auto bytes = RequiredUUID(id, "user");
  if (!bytes) return std::unexpected(bytes.error());
  req.set_user_id(*bytes);
  if (cmd.Changed("email")) req.set_email(o.email);
  if (cmd.Changed("username")) req.set_username(o.username);
  if (cmd.Changed("display-name")) req.set_display_name(o.describe.display_name);
  if (auto st = SetLabelChange(cmd, o, req); !st) return st;
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto user = shared::Call(
      cmd, PrincipalCall({.Operation = "update user", .Resource = "user", .ResourceID = id}),
      userClient, &api::UserServiceClient::UpdateUser, req);
  if (!user) return std::unexpected(user.error());
  return renderUser(cmd, **user, *format);
}

}  // namespace velmora::commands::principal::users
