// `user create`.
#include <string_view>

#include "api/user_service.h"
#include "base/labels.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::principal {
namespace users {

Status runCreateUser(Command& cmd, const PrincipalOptions& o) {
  auto req = buildCreateUserRequest(o.id, o.email, o.username, cmd.Changed("username"),
                                    o.describe.display_name, cmd.Changed("display-name"),
                                    o.describe.labels);
  if (!req) return std::unexpected(req.error());
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto user =
      shared::Call(cmd, PrincipalCall({.Operation = "create user", .Resource = "user"}, true),
                   userClient, &api::UserServiceClient::CreateUser, *req);
  if (!user) return std::unexpected(user.error());
  return renderUser(cmd, **user, *format);
}

}  // namespace users

Result<v1::CreateUserRequest> buildCreateUserRequest(std::string_view id, std::string_view email,
                                                     std::string_view username, bool usernameSet,
                                                     std::string_view displayName,
                                                     bool displayNameSet,
                                                     const std::vector<std::string>& labels) {
  auto parsed = base::parseLabels(labels);
  if (!parsed) return std::unexpected(parsed.error());
  v1::CreateUserRequest req;
  auto bytes = base::parseOptionalID(id, "user");
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) req.set_user_id(**bytes);
  req.set_email(std::string(email));
  for (const auto& [k, v] : *parsed) (*req.mutable_labels())[k] = v;
  if (usernameSet) req.set_username(std::string(username));
  if (displayNameSet) req.set_display_name(std::string(displayName));
  return req;
}

}  // namespace velmora::commands::principal
