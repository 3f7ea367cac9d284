// What the `apikey` commands print, in their three formats: table (aligned
// text, the default), json (the server's message) and simple (one short line
// per key). A new key's raw value is written once, to the output stream,
// followed by a warning on the error stream.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/shared/apikey_requests.h"
#include "commands/shared/record_runners.h"
#include "velmora/v1/apikey.pb.h"

namespace velmora::commands::apikey {

Status renderCreateApiKey(std::ostream& out, std::ostream& err,
                          const v1::CreateApiKeyResponse& resp, const std::string& format);
Status renderApiKeyMetadata(std::ostream& out, const v1::ApiKey* key, const std::string& format);
Status renderUpdatedApiKey(std::ostream& out, const v1::ApiKey* key, const std::string& format);
// How a page of API keys prints: table, json or simple, and the hint for the
// next page on the output.
shared::ListOutput<v1::ListApiKeysResponse> apiKeyListOutput(const shared::apiKeyListOptions& o);

Status writeApiKeyMetadataTable(std::ostream& out, const v1::ApiKey& key);
std::vector<shared::HintPart> filteredApiKeyListContinuation(const std::string& token,
                                                             const shared::apiKeyListOptions& o);
Status writeSortedLabels(std::ostream& out,
                         const google::protobuf::Map<std::string, std::string>& labels);
std::string formatSortedLabels(const google::protobuf::Map<std::string, std::string>& labels);

std::string shortApiKeyAuthorityMode(int32_t v);
std::string shortApiKeyLifecycle(int32_t v);
std::string apiKeyLifecycleDisplay(const v1::ApiKey* key);
std::string apiKeyCeilingDisplay(const v1::ApiKey* key);
std::string apiKeyCeilingRuleDescription(const v1::AccessPolicyRule* rule);

}  // namespace velmora::commands::apikey
