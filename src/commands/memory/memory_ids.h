// The text of a memory identifier in command output.
#pragma once

#include <string>
#include <string_view>

namespace velmora::commands::memory {

// The canonical lower-case UUID text for exactly 16 bytes; anything else shows
// as "<invalid-uuid:HEX>" with the bytes in lower-case hexadecimal (nothing
// between the colon and ">" for empty bytes). Callers recognise the failure
// by the prefix "<invalid-uuid".
std::string formatMemoryUUID(std::string_view id);

}  // namespace velmora::commands::memory
