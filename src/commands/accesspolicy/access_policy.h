// The canonical `access-policy` tree and its check command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velmora/v1/access_policy.pb.h"

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace velmora::commands {

namespace accesspolicy {

// `check`: up to 50 questions OPERATION:RESOURCE_KIND[:RESOURCE_UUID].
std::unique_ptr<cli::Command> newCheckAuthorizationsCommand();

Result<v1::CheckAuthorizationsRequest> buildCheckAuthorizationsRequest(
    const std::vector<std::string>& values);
Result<v1::AuthorizationCheck> parseAuthorizationCheck(std::string_view question);
// The question rewritten without its selector, when it reads as a rule on a
// valid target; an error otherwise.
Result<std::string> correctedAuthorizationCheck(v1::AccessPolicyOperation operation,
                                                const std::vector<std::string>& parts);
Error authorizationCheckSelectorError(v1::AccessPolicyOperation operation,
                                      v1::AccessPolicySelector selector,
                                      const std::vector<std::string>& parts);
Status renderAuthorizationChecks(
    cli::Command& cmd, const google::protobuf::RepeatedPtrField<v1::AuthorizationCheck>& checks,
    const v1::CheckAuthorizationsResponse& resp, const std::string& format);
Result<std::string> formatAuthorizationChecksJSON(const v1::CheckAuthorizationsResponse& resp);

}  // namespace accesspolicy
}  // namespace velmora::commands
