// What the `service-identity` verbs share: the call texts, the compact line of
// an identity, and the verbs the family's table adds.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "net/call.h"

namespace velmora::v1 {
class ServiceIdentity;
}  // namespace velmora::v1

namespace velmora::commands::service_identity {

using cli::Args;
using cli::Command;

// The call layer's texts for op about the identity id, with its retries.
net::Options IdentityCallOptions(const char* op, const std::string& id = "", int retries = 0);

// "ACTIVE" or "DELETED".
std::string IdentityState(const v1::ServiceIdentity& s);

// UUID, name, owner and state, tab-separated, with a line break.
std::string CompactIdentity(const v1::ServiceIdentity& s);

// `service-identity create|list|update`.
std::unique_ptr<cli::Command> newCreateCommand();
std::unique_ptr<cli::Command> newListCommand();
std::unique_ptr<cli::Command> newUpdateCommand();

}  // namespace velmora::commands::service_identity
