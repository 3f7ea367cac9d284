// What the `apikey` verbs share: the format flags every verb inherits, the
// options of create and update, and the printing of keys. Keys print in three
// formats: table (aligned text, the default), json (the server's message) and
// simple (one short line per key).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "commands/families.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/record_runners.h"

namespace velmora::v1 {
class AccessPolicyRule;
class ApiKey;
}  // namespace velmora::v1

namespace velmora::commands::shared {
struct apiKeyListOptions;
}  // namespace velmora::commands::shared

namespace google::protobuf {
class Timestamp;
template <typename Key, typename T>
class Map;
}  // namespace google::protobuf

namespace velmora::commands::apikey {

using cli::Args;
using cli::Command;
using shared::apiKeyListOptions;

// Shared by every apikey command; the hidden --output is its legacy alias.
extern const shared::FormatFlag kApiKeyFormat;

// The two format flags every command of the tree inherits.
struct apiKeyFormatFlags {
  std::string format = "table";
  std::string legacyOutput;
};

Result<std::string> resolveApiKeyFormat(Command& cmd, const apiKeyFormatFlags& f);

// A get or delete by ID: the call layer's texts for an API key.
shared::RecordCall apiKeyCallByID(const char* op, int retries);

// The verbs, each over the format flags of the group.
CommandPtr newCreateCommand(const apiKeyFormatFlags& f);
CommandPtr newGetCommand(const apiKeyFormatFlags& f);
CommandPtr newListCommand(const apiKeyFormatFlags& f);
CommandPtr newUpdateCommand(const apiKeyFormatFlags& f);
CommandPtr newDeleteCommand(const apiKeyFormatFlags& f);

// ---- printing -----------------------------------------------------------------

Status renderApiKeyMetadata(std::ostream& out, const v1::ApiKey* key, const std::string& format);
Status writeApiKeyMetadataTable(std::ostream& out, const v1::ApiKey& key);
Status writeSortedLabels(std::ostream& out,
                         const google::protobuf::Map<std::string, std::string>& labels);
std::string formatSortedLabels(const google::protobuf::Map<std::string, std::string>& labels);

std::string shortApiKeyAuthorityMode(int32_t v);
std::string shortApiKeyLifecycle(int32_t v);
std::string apiKeyLifecycleDisplay(const v1::ApiKey* key);
std::string apiKeyCeilingDisplay(const v1::ApiKey* key);
std::string apiKeyCeilingRuleDescription(const v1::AccessPolicyRule* rule);

std::string statusName(int32_t v);
std::string timeOf(const v1::ApiKey& key, bool has, const google::protobuf::Timestamp& ts);
// Left-aligned in at least width cells, never cut.
std::string pad(std::string_view s, int width);
std::string row(std::string_view label, std::string_view value, int width);
Status wrote(std::ostream& out, const char* context);
// One key on one line: the simple format of get and list.
std::string simpleLine(const v1::ApiKey* key);

}  // namespace velmora::commands::apikey
