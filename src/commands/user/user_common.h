// What the verbs of the `user` family share: the output of a user and of an
// enrollment, and the verbs the family's table adds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "cli/command.h"
#include "commands/shared/call.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user.h"

namespace velmora::v1 {
class User;
class UserEnrollment;
}  // namespace velmora::v1

namespace velmora::commands::user {

using cli::Args;
using cli::Command;

// "ACTIVE" or "DELETED".
std::string UserState(const v1::User& u);
// UUID, email, username and state, tab-separated.
std::string CompactUser(const v1::User& u);
// The status name without its USER_ENROLLMENT_STATUS_ prefix.
std::string EnrollmentStatusName(int32_t v);
Status renderUser(Command& cmd, const v1::User& u, const std::string& format);

// `user create|get|list|update`.
std::unique_ptr<cli::Command> newCreateCommand();
std::unique_ptr<cli::Command> newGetCommand();
std::unique_ptr<cli::Command> newListCommand();
std::unique_ptr<cli::Command> newUpdateCommand();

Status renderUserEnrollment(std::ostream& out, const v1::UserEnrollment* e,
                            const std::string& format);
Result<std::pair<std::string, std::string>> parseEnrollmentIdentifiers(
    std::string_view userID, std::string_view enrollmentID);

// A call about one enrollment, named by its user's UUID and its own in args:
// both parsed into the request, check run (flags read before the call), the
// call sent as operation, and a reply without the enrollment refused.
template <typename Request, typename Send>
auto CallEnrollment(Command& cmd, const Args& args, const char* operation, Send send,
                    const std::function<Status()>& check = {})
    -> decltype(shared::Call(cmd, shared::CallSpec{}, userClient, send,
                             std::declval<const Request&>())) {
  auto ids = parseEnrollmentIdentifiers(args[0], args[1]);
  if (!ids) return std::unexpected(ids.error());
  Request req;
  req.set_user_id(ids->first);
  req.set_enrollment_id(ids->second);
  if (check) VELMORA_TRY(check());
  auto resp = shared::Call(
      cmd,
      shared::PrincipalCall(
          {.Operation = operation, .Resource = "user enrollment", .ResourceID = args[1]}),
      userClient, send, req);
  if (!resp) return std::unexpected(resp.error());
  if (!(*resp)->has_enrollment()) return Fail(shared::EmptyReply(operation));
  return resp;
}

// The `user enrollment` verbs.
std::unique_ptr<cli::Command> newEnrollmentCreateCommand();
std::unique_ptr<cli::Command> newEnrollmentGetCommand();
std::unique_ptr<cli::Command> newEnrollmentListCommand();
std::unique_ptr<cli::Command> newEnrollmentRevokeCommand();

}  // namespace velmora::commands::user
