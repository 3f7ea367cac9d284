// Plain-record JSON of server messages, as `memory retrieve --format json`
// prints them: every field under its declared (snake_case) name in
// declaration order, left out at its zero value unless it is a present
// optional number, text or flag; a oneof as one key (its name in upper camel
// case) holding null or an object with the chosen member's upper-camel-case
// name; bytes as padded standard base64; enum values as numbers; 64-bit
// integers as plain numbers; reals in their shortest form (32-bit reals by
// their own precision); well-known messages (Timestamp, Struct, Value) like
// any other message; map keys sorted; "<", ">" and "&" escaped.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora::commands::memory {

// The message as an object, indented by two spaces per level starting at
// `depth` (the opening brace is not indented; nested lines are), without a
// final line break. NaN and infinite reals have no JSON form and fail with
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
Result<std::string> formatPlainRecordJSON(const google::protobuf::Message& msg, int depth = 0);

// A oneof's or a member's key: lower-case words joined by "_" become
// capitalised words ("null_value" -> "NullValue", "result" -> "Result").
std::string plainRecordCamelCase(std::string_view name);

// Shortest text of a 32-bit real as JSON prints it: fixed notation, or the
// exponent form ("1e-7", "1e+21") when |v| < 1e-6 or |v| >= 1e21.
std::string formatPlainFloat32(float v);

}  // namespace velmora::commands::memory
