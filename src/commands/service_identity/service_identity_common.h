// What the `service-identity` verbs share: the call texts, the compact line of
// an identity, and the verbs the family's table adds.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "net/call.h"

namespace velmora::v1 {
class ServiceIdentity;
}  // namespace velmora::v1

namespace velmora::commands::service_identity {

using cli::Args;
using cli::Command;

Status wrote(std::ostream& out, const char* context);

net::Options opts(const char* op, const std::string& id = "", int retries = 0);

std::string identityState(const v1::ServiceIdentity& s);

std::string compactIdentity(const v1::ServiceIdentity& s);

// `service-identity create|list|update`.
std::unique_ptr<cli::Command> newCreateCommand();
std::unique_ptr<cli::Command> newListCommand();
std::unique_ptr<cli::Command> newUpdateCommand();

}  // namespace velmora::commands::service_identity
