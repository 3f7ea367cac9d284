// What the memory commands share: the memory-service client over the shared
// connection, paired include/exclude switches, content reading, media types
// of file names, file-name cleaning, the --metadata grammar and the text of
// metadata values.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "commands/shared/content_files.h"

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::api {
class MemoryServiceClient;
}  // namespace velmora::api

namespace google::protobuf {
class Value;
}  // namespace google::protobuf

namespace velmora::commands::memory {

using shared::maxSize;

// The memory-service client of the command's environment (30 seconds, or
// the given limit when this call makes the connection). A failed connection
// is the error, which the root prints as it is.
Result<std::unique_ptr<api::MemoryServiceClient>> createMemoryClient(cli::Command& cmd);
Result<std::unique_ptr<api::MemoryServiceClient>> createMemoryClientWithTimeout(
    cli::Command& cmd, std::chrono::nanoseconds timeout);

// The value of an include/exclude switch pair, whether the user chose it, or
// "cannot use --<include> and --<exclude> together".
struct PairedBool {
  bool value = false;
  bool explicitChoice = false;
};
Result<PairedBool> resolvePairedBoolFlag(cli::Command& cmd, std::string_view includeName,
                                         std::string_view excludeName, bool includeValue,
                                         bool defaultValue);

using shared::inferContentTypeFromFileName;
using shared::readContent;
using shared::sanitizeFilename;

// Merges each --metadata value (key=value, {json}, @file.json) into out.
Status parseMetadataArgs(const std::vector<std::string>& values,
                         std::map<std::string, google::protobuf::Value>& out);

// The text of one metadata value (empty for none).
std::string structValueToString(const google::protobuf::Value* value);

// A JSON value as a protobuf Value (objects as Structs, lists as ListValues);
// texts and field names must be valid UTF-8.
Result<google::protobuf::Value> JSONToValue(const nlohmann::json& j);

}  // namespace velmora::commands::memory
