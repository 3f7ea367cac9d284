// Provider keys as users paste them: cleaning (surrounding white space and a
// leading "Bearer"), and guessing from the key's form which provider issued
// it. Pure and stateless.
#pragma once

#include <string>
#include <string_view>

#include "quickstart/run.h"

namespace velmora::quickstart {

// The key without the 25 key white-space characters at either end and
// without one leading "Bearer" (any letter case) and the white space after
// it; characters inside the key are kept.
std::string NormalizeKeyInput(std::string_view raw);

// Which provider the (normalised) key belongs to: kind "detected",
// "unsupported", "ambiguous", "unknown" or "empty".
Detection DetectProviderKey(std::string_view raw);

}  // namespace velmora::quickstart
