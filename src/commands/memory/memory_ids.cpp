/*
 * Turns identifier bytes into printable text, with a fallback instead of an error: the two bytes
 * 0x0a 0xff come out as "<invalid-uuid:0aff>".
 */
#include "commands/memory/memory_ids.h"

#include "base/uuid.h"

namespace velmora::commands::memory {

std::string formatMemoryUUID(std::string_view id) {
  if (auto text = base::uuidBytesToString(id); text) return *text;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "<invalid-uuid:";
  for (unsigned char c : id) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  out.push_back('>');
  return out;
}

}  // namespace velmora::commands::memory
