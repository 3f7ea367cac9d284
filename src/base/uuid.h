// Identifiers: 16 bytes on the wire, 36 characters of lower-case hexadecimal
// in groups of 8-4-4-4-12 as text. Byte strings are carried in std::string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// Parses the text forms: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, the same with
// "urn:uuid:" in front (any letter case), the same with one extra character at
// each end (such as braces), or 32 hexadecimal digits. The text is not
// trimmed. Errors read "invalid UUID format: <reason>".
Result<std::string> uuidStringToBytes(std::string_view text);

// Canonical text of exactly 16 bytes; fails for any other length.
Result<std::string> uuidBytesToString(std::string_view bytes);

// Canonical text of exactly 16 bytes, or "invalid-uuid".
std::string formatUUID(std::string_view bytes);

// An empty flag value gives no identifier; otherwise the parsed 16 bytes, with
// failures reported as "invalid <kind> ID: <reason>".
Result<std::optional<std::string>> parseOptionalID(std::string_view value, std::string_view kind);

// The parsed 16 bytes of an identifier that must be given; every failure, an
// empty value's among them, reads "invalid <kind> ID: <reason>".
Result<std::string> ParseRequiredID(std::string_view value, std::string_view kind);

// A fresh random (version 4, variant 1) identifier as 16 bytes, from the
// operating system's random source.
Result<std::string> NewRandomUUIDBytes();

// n bytes from the operating system's random source.
Result<std::string> RandomBytes(size_t n);

}  // namespace velmora::base
