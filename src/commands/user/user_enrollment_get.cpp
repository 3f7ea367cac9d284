// `user enrollment get`.
#include "api/user_service.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::principal::users {

Status runGetEnrollment(Command& cmd, const Args& args, const std::string& formatFlag) {
  auto ids = parseEnrollmentIdentifiers(args[0], args[1]);
  if (!ids) return std::unexpected(ids.error());
  v1::GetUserEnrollmentRequest req;
  req.set_user_id(ids->first);
  req.set_enrollment_id(ids->second);
  auto format = shared::CheckFormat(kEnrollmentFormat, formatFlag);
  if (!format) return std::unexpected(format.error());
  auto resp = shared::Call(cmd,
                           PrincipalCall({.Operation = "get user enrollment",
                                          .Resource = "user enrollment",
                                          .ResourceID = args[1]}),
                           userClient, &api::UserServiceClient::GetUserEnrollment, req);
  if (!resp) return std::unexpected(resp.error());
  if (!(*resp)->has_enrollment()) {
    return Fail(shared::EmptyReply("get user enrollment"));
  }
  return renderUserEnrollment(cmd.Out(), &(*resp)->enrollment(), *format);
}

}  // namespace velmora::commands::principal::users
