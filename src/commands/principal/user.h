// The `user` family: users, their enrollments and `user enroll`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/user_service.h"
#include "cli/command.h"

namespace velmora::commands::principal {

// The UserService client the user commands call (the process-wide
// connection, 30 seconds, by default); replaceable by tests.
extern std::function<std::unique_ptr<api::UserServiceClient>()> userServiceClientFactory;
// How `user enroll` reads VELMORA_ENROLLMENT_TOKEN (getenv by default).
extern std::string (*enrollmentGetenv)(const char* name);

// `user enrollment` with create, get, list and revoke.
std::unique_ptr<cli::Command> newUserEnrollmentCommand();
// `user enroll`.
std::unique_ptr<cli::Command> newEnrollCommand();

}  // namespace velmora::commands::principal
