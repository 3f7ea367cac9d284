// Standard base64 with padding, as the JSON mapping writes bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

std::string Base64Encode(std::string_view in);
// Fails with "illegal base64 data at input byte N" on a malformed text.
Result<std::string> Base64Decode(std::string_view in);

}  // namespace velmora::base
