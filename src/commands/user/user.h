// The `user` family: users, their enrollments and `user enroll`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::v1 {
class CreateUserRequest;
}  // namespace velmora::v1

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::api {
class UserServiceClient;
}  // namespace velmora::api

namespace velmora::commands::user {

// The UserService client of the command's environment (30 seconds).
Result<std::unique_ptr<api::UserServiceClient>> userClient(cli::Command& cmd);

Result<v1::CreateUserRequest> buildCreateUserRequest(std::string_view id, std::string_view email,
                                                     std::string_view username, bool usernameSet,
                                                     std::string_view displayName,
                                                     bool displayNameSet,
                                                     const std::vector<std::string>& labels);

// `user onboard`.
std::unique_ptr<cli::Command> newUserOnboardCommand();

// `user enrollment` with create, get, list and revoke.
std::unique_ptr<cli::Command> newUserEnrollmentCommand();
// `user enroll`.
std::unique_ptr<cli::Command> newEnrollCommand();

}  // namespace velmora::commands::user
