// What the `service-identity` verbs share: the call texts, the compact line of
// an identity, and the handlers the family's commands are assembled from.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "cli/command.h"
#include "net/call.h"

namespace velmora::v1 {
class ServiceIdentity;
}  // namespace velmora::v1

namespace velmora::commands::principal {
struct PrincipalOptions;
}  // namespace velmora::commands::principal

namespace velmora::commands::principal::identities {

using cli::Args;
using cli::Command;

Status wrote(std::ostream& out, const char* context);

net::Options opts(const char* op, const std::string& id = "", int retries = 0);

std::string identityState(const v1::ServiceIdentity& s);

std::string compactIdentity(const v1::ServiceIdentity& s);

Status runCreate(Command& cmd, const PrincipalOptions& o);
Status runList(Command& cmd, PrincipalOptions o);
Status runUpdate(Command& cmd, const std::string& id, const PrincipalOptions& o);

}  // namespace velmora::commands::principal::identities
