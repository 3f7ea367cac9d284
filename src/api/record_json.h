// JSON rendering of server records: the standard JSON mapping of the message
// with proto field names, rewritten for people and scripts (lower camel case
// keys with "ID"/"IDs", identifier bytes as UUID text, file_size as a number),
// keys sorted at every level, two-space indentation, no final line break.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace google::protobuf {
class Message;
class Descriptor;
}  // namespace google::protobuf

namespace velmora::api {

// The rendering. Writes the document directly from the message by reflection.
Result<std::string> formatProtoMessageAsJSON(const google::protobuf::Message& msg);

// The same document made the long way: the protobuf library's JSON printer,
// a generic tree rewritten in place, and our JSON writer. Kept as the
// reference the direct rendering is checked against.
Result<std::string> formatProtoMessageAsJSONViaTree(const google::protobuf::Message& msg);

// Pieces of the rewrite, exposed for tests.
std::string snakeToCamelCase(std::string_view name);
Result<std::string> convertBase64ToUUID(std::string_view b64);
void processJSONMessage(const google::protobuf::Descriptor* d, nlohmann::json& obj);

}  // namespace velmora::api
