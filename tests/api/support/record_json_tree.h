// The record JSON made the long way, as the reference the direct rendering is
// checked and timed against: the protobuf library's JSON printer, a generic
// tree rewritten in place by the same rules, and our JSON writer.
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

Result<std::string> formatProtoMessageAsJSONViaTree(const google::protobuf::Message& msg);

// Pieces of the rewrite.
Result<std::string> convertBase64ToUUID(std::string_view b64);
void processJSONMessage(const google::protobuf::Descriptor* d, nlohmann::json& obj);

}  // namespace velmora::api
