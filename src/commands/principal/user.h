// The `user` family: users, their enrollments and `user enroll`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/user_service.h"
#include "base/error.h"
#include "cli/command.h"

namespace velmora::commands::principal {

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

}  // namespace velmora::commands::principal
