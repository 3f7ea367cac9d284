// JSON reading helpers shared by the bundle and trusted-root parsers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace velmora::provenance {

// Parses `text`, refusing nesting deeper than 512 levels; `what` names the
// document in errors ("failed to parse <what>: ...").
Result<nlohmann::json> ParseJson(std::string_view text, std::string_view what);

// The member at `path` (object keys), or nullptr.
const nlohmann::json* Path(const nlohmann::json& j, std::initializer_list<const char*> path);

// A string member, or "" when missing or not a string.
std::string StringField(const nlohmann::json& j, const char* key);

// An integer member given as a JSON number or a decimal string (the protobuf
// JSON form of int64); fails when present and malformed.
Result<int64_t> IntField(const nlohmann::json& j, const char* key, bool required);

}  // namespace velmora::provenance
