// API-key requests as the command line describes them, and the ApiKeyService
// client of the command's environment that carries them. The `apikey`
// commands use all of them; service-identity onboarding reuses
// buildCreateApiKeyRequest and ApiKeyClient.
//
//   auto req = buildCreateApiKeyRequest("", {"env=dev"}, subjectUUID, "scoped",
//                                       {"READ_SPACE:EXACT:SPACE:" + spaceUUID}, "", "");
//   auto resp = shared::Call(cmd, spec, ApiKeyClient,
//                            &api::ApiKeyServiceClient::CreateApiKey, *req);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "base/error.h"
#include "velmora/v1/apikey.pb.h"

namespace velmora::api {
class ApiKeyServiceClient;
}

namespace velmora::cli {
class Command;
}

namespace velmora::commands::shared {

// The values of `apikey list`, each with whether its flag was given on the
// command line (even empty or with its default value).
struct apiKeyListOptions {
  int32_t maxResults = 0;
  bool maxResultsSet = false;
  std::string nextToken;
  std::string subject;
  bool subjectSet = false;
  std::string owner;
  bool ownerSet = false;
  std::string lifecycle;
  bool lifecycleSet = false;
  std::string view;
  bool viewSet = false;
  std::string format;      // the resolved output format
  bool formatSet = false;  // --format or --output given
};

// A create request; checks, in order: labels, key ID, subject, authority mode
// (inherit-subject or scoped), the ceiling's presence against the mode, each
// ceiling rule ("invalid --ceiling value <n>: ..."), --valid-from,
// --expires-at. Empty texts leave their fields absent (labels: an empty map).
Result<v1::CreateApiKeyRequest> buildCreateApiKeyRequest(
    std::string_view keyID, const std::vector<std::string>& labels, std::string_view subject,
    std::string_view authorityMode, const std::vector<std::string>& ceiling,
    std::string_view validFrom, std::string_view expiresAt);

// An RFC 3339 time (zone required, fraction allowed, blanks around ignored)
// within the timestamp range; blank text gives none. Failures read
// "invalid --<flagName> timestamp: ...".
Result<std::optional<google::protobuf::Timestamp>> parseOptionalApiKeyTime(
    std::string_view raw, std::string_view flagName);

// An update request: status ACTIVE or INACTIVE, and, when labelsSet, the
// labels under the replace or merge strategy; something must change.
Result<v1::UpdateApiKeyRequest> buildUpdateApiKeyRequest(std::string_view apiKeyID,
                                                         std::string_view statusValue,
                                                         const std::vector<std::string>& labels,
                                                         std::string_view strategy, bool labelsSet);

// A list request carrying only the filters that were given.
Result<v1::ListApiKeysRequest> buildFilteredListApiKeysRequest(const apiKeyListOptions& o);

Result<v1::GetApiKeyRequest> buildGetApiKeyRequest(std::string_view apiKeyID);
Result<v1::DeleteApiKeyRequest> buildDeleteApiKeyRequest(std::string_view apiKeyID);

// The ApiKeyService client of the command's environment (30 seconds).
Result<std::unique_ptr<api::ApiKeyServiceClient>> ApiKeyClient(cli::Command& cmd);

}  // namespace velmora::commands::shared
