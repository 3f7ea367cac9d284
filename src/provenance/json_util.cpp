/*
 * Reads JSON whose shape is not known in advance without throwing on a missing member or a wrong
 * type. ParseJson yields the document, and the other functions check the type at each step before
 * they look inside.
 */
#include "provenance/json_util.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/nesting.h"

namespace velmora::provenance {

Result<nlohmann::json> ParseJson(std::string_view text, std::string_view what) {
  auto doc = base::ParseJSON(text);
  if (doc) return doc;
  // Errors other than bad syntax are reported as too deep nesting.
  if (!doc.error().Is(base::ErrJSONSyntax)) {
    return Failf("failed to parse {}: nesting deeper than {} levels", what, base::kMaxJSONDepth);
  }
  return Failf("failed to parse {}: {}", what, doc.error().message());
}

// The pointer leads into j and lasts only as long as j does. A member holding JSON null gives a
// pointer to that null, not nullptr.
const nlohmann::json* Path(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string StringField(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<int64_t> IntField(const nlohmann::json& j, const char* key, bool required) {
  auto it = j.is_object() ? j.find(key) : j.end();
  if (!j.is_object() || it == j.end()) {
    if (required) return Failf("missing {}", key);
    return 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole string must be a number: "12a" stops early, and a value too large for int64 sets
    // ec, so both are malformed.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  }
  return Failf("malformed {}", key);
}

}  // namespace velmora::provenance
