// The `service-identity` family; onboarding reuses the create request, the
// client factory and the record rendering.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::v1 {
class CreateServiceIdentityRequest;
class ServiceIdentity;
}  // namespace velmora::v1

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::api {
class ServiceIdentityServiceClient;
}  // namespace velmora::api

namespace velmora::commands::service_identity {

// The ServiceIdentityService client of the command's environment (30
// seconds).
Result<std::unique_ptr<api::ServiceIdentityServiceClient>> serviceIdentityClient(cli::Command& cmd);

// Labels first, then the optional ID; description only when descriptionSet.
Result<v1::CreateServiceIdentityRequest> buildCreateServiceIdentityRequest(
    std::string_view id, std::string_view displayName, std::string_view description,
    bool descriptionSet, const std::vector<std::string>& labels);

// quiet (UUID), compact (UUID, name, owner, state) or json.
Status renderServiceIdentity(cli::Command& cmd, const v1::ServiceIdentity& s,
                             const std::string& format);

// `service-identity onboard` and `service-identity transfer-ownership`.
std::unique_ptr<cli::Command> newServiceIdentityOnboardCommand();
std::unique_ptr<cli::Command> newServiceIdentityTransferOwnershipCommand();

}  // namespace velmora::commands::service_identity
