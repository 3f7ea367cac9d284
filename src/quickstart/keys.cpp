#include "quickstart/keys.h"

#include <functional>
#include <utility>
#include <vector>

namespace velmora::quickstart {

namespace {

bool isKeySpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point starting at s[i] and its length; an invalid byte is itself.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
  };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && cont(1)) return {((b & 0x1F) << 6) | at(1), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {((b & 0x0F) << 12) | (at(1) << 6) | at(2), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    return {((b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3), 4};
  }
  return {0xFFFD, 1};
}

// Length of the key white space at the start of s.
size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [c, n] = decodeAt(s, i);
    if (!isKeySpace(c)) break;
    i += n;
  }
  return i;
}

std::string_view trimKeySpace(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  while (!s.empty()) {
    // The start of the last code point: back over at most three
    // continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [c, n] = decodeAt(s, start);
    if (start + n != s.size() || !isKeySpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool tokenChar(char c) { return asciiAlnum(c) || c == '_' || c == '-'; }
bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The whole text is prefix followed by min..max characters passing ok
// (max < 0: no limit).
bool keyForm(std::string_view key, std::string_view prefix, bool (*ok)(char), int min, int max) {
  if (!key.starts_with(prefix)) return false;
  std::string_view tail = key.substr(prefix.size());
  const int n = static_cast<int>(tail.size());
  if (n < min || (max >= 0 && n > max)) return false;
  for (char c : tail) {
    if (!ok(c)) return false;
  }
  return true;
}

struct KeyRule {
  std::function<bool(std::string_view)> matches;
  Detection yields;
};

Detection detected(std::string provider, std::string confidence) {
  Detection d;
  d.Kind = "detected";
  d.Provider = std::move(provider);
  d.Confidence = std::move(confidence);
  return d;
}
Detection unsupported(std::string provider) {
  Detection d;
  d.Kind = "unsupported";
  d.Unsupported = std::move(provider);
  return d;
}

const std::vector<KeyRule>& keyRules() {
  static const std::vector<KeyRule> rules = {
      {[](std::string_view k) { return keyForm(k, "sk-or-v1-", asciiAlnum, 1, -1); },
       detected("OPEN_ROUTER", "certain")},
      {[](std::string_view k) { return k.starts_with("sk-ant-"); }, unsupported("ANTHROPIC")},
      {[](std::string_view k) {
         return keyForm(k, "sk-proj-", tokenChar, 1, -1) ||
                keyForm(k, "sk-svcacct-", tokenChar, 1, -1);
       },
       detected("OPENAI", "certain")},
      {[](std::string_view k) { return keyForm(k, "AIza", tokenChar, 35, 35); },
       detected("GEMINI", "certain")},
      {[](std::string_view k) { return keyForm(k, "jina_", tokenChar, 1, -1); },
       detected("JINA", "certain")},
      {[](std::string_view k) { return keyForm(k, "hf_", asciiAlnum, 1, -1); },
       unsupported("HUGGING_FACE")},
      {[](std::string_view k) { return keyForm(k, "pa-", tokenChar, 16, -1); },
       detected("VOYAGE", "likely")},
      {[](std::string_view k) { return keyForm(k, "sk-", lowerHex, 32, 32); },
       detected("DASHSCOPE", "likely")},
      {[](std::string_view k) { return keyForm(k, "sk-", asciiAlnum, 48, 48); },
       detected("OPENAI", "likely")},
      {[](std::string_view k) { return keyForm(k, "", asciiAlnum, 40, 40); },
       Detection{"ambiguous", "", "", "", {"COHERE"}}},
  };
  return rules;
}

}  // namespace

std::string NormalizeKeyInput(std::string_view raw) {
  std::string_view key = trimKeySpace(raw);
  constexpr std::string_view kBearer = "bearer";
  if (key.size() > kBearer.size()) {
    bool word = true;
    for (size_t i = 0; i < kBearer.size(); ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kBearer[i]) word = false;
    }
    if (word) {
      size_t blank = leadingSpace(key.substr(kBearer.size()));
      if (blank > 0) key.remove_prefix(kBearer.size() + blank);
    }
  }
  return std::string(trimKeySpace(key));
}

Detection DetectProviderKey(std::string_view raw) {
  const std::string key = NormalizeKeyInput(raw);
  if (key.empty()) return Detection{.Kind = "empty"};
  for (const KeyRule& rule : keyRules()) {
    if (rule.matches(key)) return rule.yields;  // a copy
  }
  return Detection{.Kind = "unknown"};
}

}  // namespace velmora::quickstart
