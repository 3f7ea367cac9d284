// What the verbs of the `user` family share: the output of a user and of an
// enrollment, and the verbs the family's table adds.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "cli/command.h"

namespace velmora::v1 {
class User;
class UserEnrollment;
}  // namespace velmora::v1

namespace velmora::commands::user {

using cli::Args;
using cli::Command;

Status wrote(std::ostream& out, const char* context);

std::string userState(const v1::User& u);
std::string compactUser(const v1::User& u);
std::string enrollmentStatusName(int32_t v);
Status renderUser(Command& cmd, const v1::User& u, const std::string& format);

// `user create|get|list|update|delete`.
std::unique_ptr<cli::Command> newCreateCommand();
std::unique_ptr<cli::Command> newGetCommand();
std::unique_ptr<cli::Command> newListCommand();
std::unique_ptr<cli::Command> newUpdateCommand();
std::unique_ptr<cli::Command> newDeleteCommand();

Status renderUserEnrollment(std::ostream& out, const v1::UserEnrollment* e,
                            const std::string& format);
Result<std::pair<std::string, std::string>> parseEnrollmentIdentifiers(
    std::string_view userID, std::string_view enrollmentID);

// The `user enrollment` verbs.
std::unique_ptr<cli::Command> newEnrollmentCreateCommand();
std::unique_ptr<cli::Command> newEnrollmentGetCommand();
std::unique_ptr<cli::Command> newEnrollmentListCommand();
std::unique_ptr<cli::Command> newEnrollmentRevokeCommand();

}  // namespace velmora::commands::user
