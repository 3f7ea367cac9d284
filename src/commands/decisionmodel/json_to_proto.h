// A request document in the protobuf JSON mapping, put into a message by
// reflection over a parsed JSON tree. Strings are moved out of the tree, so
// a large document is never held more than twice (tree and message).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora::commands::decisionmodel {

// Members may be named in lower camel case or by field name; unknown members
// are refused; enums by name or number, bytes as base64, null leaves a field
// unset. The tree is consumed.
Status jsonToProto(nlohmann::json& tree, google::protobuf::Message* msg);

}  // namespace velmora::commands::decisionmodel
