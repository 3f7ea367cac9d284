// TOML form of the profile set. Internal to the state module.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::state {

struct ProfileSet;

// Decodes a present profile file (possibly empty); sourcePath names the file
// in error messages. Keys the record does not know are ignored.
Result<ProfileSet> decodeProfileSetToml(std::string_view content, const std::string& sourcePath);

// The set as TOML, under the presence rules of the profile fields.
Result<std::string> encodeProfileSetToml(const ProfileSet& set);

}  // namespace velmora::state
