/*
 * Converts identifiers between text and 16 raw bytes. ParseUUID reduces each accepted spelling to
 * digits and Canonical writes the one output form. The functions that take text all go through
 * uuidStringToBytes, each adding its own context to the error, while new identifiers are random
 * bytes with the version and variant bits set.
 */
#include "base/uuid.h"

#include <utility>

#include "base/platform.h"
#include "base/text.h"

namespace velmora::base {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits as one byte, or -1.
int HexByte(char hi, char lo) {
  const int h = HexValue(hi);
  const int l = HexValue(lo);
  if (h < 0 || l < 0) return -1;
  // Digits '4' and 'f' give 4 << 4 | 15 = 79 (0x4f).
  return h << 4 | l;
}

Result<std::string> ParseUUID(std::string_view s) {
  std::string out;
  out.reserve(16);
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!EqualFold(s.substr(0, 9), "urn:uuid:")) {
        return Failf("invalid urn prefix: {}", Quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    // Drops the first extra character; the last stays in s but is not read, as the digit pairs end
    // at index 35.
    case 36 + 2:
      s.remove_prefix(1);
      break;
    case 32:
      for (size_t i = 0; i < 32; i += 2) {
        const int b = HexByte(s[i], s[i + 1]);
        if (b < 0) return Fail("invalid UUID format");
        out += static_cast<char>(b);
      }
      return out;
    default:
      return Failf("invalid UUID length: {}", s.size());
  }
  // Any prefix is gone by now, so the offsets are those of the 36-character form.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Fail("invalid UUID format");
  }
  // Start of each digit pair, stepping over the hyphens at 8, 13, 18 and 23.
  static constexpr size_t kDigitPairs[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                             19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t x : kDigitPairs) {
    const int b = HexByte(s[x], s[x + 1]);
    if (b < 0) return Fail("invalid UUID format");
    out += static_cast<char>(b);
  }
  return out;
}

std::string Canonical(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // Through unsigned char, since a negative char would index before the start of kHex.
    const auto v = static_cast<unsigned char>(b[i]);
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

}  // namespace

Result<std::string> uuidStringToBytes(std::string_view text) {
  auto parsed = ParseUUID(text);
  if (!parsed) return WrapErr("invalid UUID format", std::move(parsed.error()));
  return parsed;
}

Result<std::string> uuidBytesToString(std::string_view bytes) {
  if (bytes.size() != 16) {
    return Failf("invalid UUID bytes: expected 16 bytes, got {}", bytes.size());
  }
  return Canonical(bytes);
}

std::string formatUUID(std::string_view bytes) {
  if (bytes.size() != 16) return "invalid-uuid";
  return Canonical(bytes);
}

Result<std::string> ParseRequiredID(std::string_view value, std::string_view kind) {
  auto id = uuidStringToBytes(value);
  if (!id) return WrapErr(fmt::format("invalid {} ID", kind), std::move(id.error()));
  return id;
}

Result<std::optional<std::string>> parseOptionalID(std::string_view value, std::string_view kind) {
  // An empty value is a success without an identifier, unlike in ParseRequiredID.
  if (value.empty()) return std::optional<std::string>();
  auto id = ParseRequiredID(value, kind);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

Result<std::string> RandomBytes(size_t n) { return platform::ReadRandom(n); }

Result<std::string> NewRandomUUIDBytes() {
  auto b = RandomBytes(16);
  if (!b) return b;
  std::string& id = *b;
  // The low four bits stay random: 0xAB becomes 0x4B.
  id[6] = static_cast<char>((static_cast<unsigned char>(id[6]) & 0x0F) | 0x40);  // version 4
  // The low six bits stay random: 0xFF becomes 0xBF.
  id[8] = static_cast<char>((static_cast<unsigned char>(id[8]) & 0x3F) | 0x80);  // variant 1
  return b;
}

}  // namespace velmora::base
