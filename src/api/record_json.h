// JSON rendering of server records: the standard JSON mapping of the message
// with proto field names, rewritten for people and scripts (lower camel case
// keys with "ID"/"IDs", identifier bytes as UUID text, file_size as a number),
// keys sorted at every level, two-space indentation, no final line break.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class Message;
class FieldDescriptor;
}  // namespace google::protobuf

namespace velmora::api {

// The rendering. Writes the document directly from the message by reflection.
Result<std::string> formatProtoMessageAsJSON(const google::protobuf::Message& msg);

// The rendering of msg as it stands depth levels into a document: each of
// its lines after the first indented as deep as it is there.
std::string formatProtoMessageAsJSONAt(const google::protobuf::Message& msg, int depth);

// The same rendering handed to sink in order, piece by piece: the records of
// a list at the top of msg (a page's records) are passed on as they are
// rendered, so a long page is never held whole as text. A false return of
// sink (a failed write) ends the rendering; the result is whether every
// piece was taken.
bool WriteProtoMessageAsJSON(const google::protobuf::Message& msg,
                             const std::function<bool(std::string_view)>& sink);

// The rewrite's rules, shared with the tests' reference rendering.
std::string snakeToCamelCase(std::string_view name);
// A field holding one identifier (id, *_id, *Id) or a list of them (*_ids, *Ids).
bool IsIDField(const google::protobuf::FieldDescriptor* f);
bool IsIDListField(const google::protobuf::FieldDescriptor* f);
// Decimal integer text with at most one sign, as file_size carries it.
bool ParseDecimalInt(std::string_view s, int64_t* out);

}  // namespace velmora::api
