/*
 * Turns --metadata arguments into protobuf Values and turns such Values back into display text,
 * next to the client factory and the include/exclude switch logic. On the way in,
 * parseMetadataArgs sorts each argument into file, inline object or key=value; the two JSON forms
 * go through MergeJSONObject and then JSONToValue, which recurses under a depth limit. On the way
 * out, structValueToString prints scalars itself and hands structs and lists to the
 * WriteCompactJSON pair. The functions keep no state between calls: parsed entries gather in the
 * caller's map, so the order of the arguments decides which value a repeated key ends up with.
 */
#include "commands/memory/memory_common.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include "api/memory_service.h"
#include "base/json.h"
#include "base/nesting.h"
#include "base/os_error.h"
#include "base/text.h"
#include "cli/flags.h"
#include "env/env.h"
#include "net/connection.h"
#include "state/user_file.h"

namespace velmora::commands::memory {
namespace {

std::string SysErr(int err) { return base::ErrnoText(err); }

// ---- numbers -----------------------------------------------------------------

// Shortest round-trip digits, exponent form when the exponent is below -4 or
// at least 6.
std::string FormatMetadataNumber(double v) {
  // NaN and the infinities must leave first: their text has no exponent, and the search for 'e'
  // below relies on finding one.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  // atoi accepts the sign and leading zero, so 1234567 gives "1.234567e+06" and exponent 6, and is
  // returned in that form. 123456 has exponent 5 and 0.0001 has -4, so both are printed again in
  // fixed form, while 0.00001 stays "1e-05".
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Declared ahead because the two overloads call each other: a struct writes its values, and a
// value may hold a struct.
void WriteCompactJSON(const google::protobuf::Value& v, std::string& out);

void WriteCompactJSON(const google::protobuf::Struct& s, std::string& out) {
  // A protobuf map has no defined iteration order; going through a sorted map of pointers gives
  // the same text for the same struct each time, without copying the values.
  std::map<std::string, const google::protobuf::Value*> sorted;
  for (const auto& [k, val] : s.fields()) sorted[k] = &val;
  out += '{';
  bool first = true;
  for (const auto& [k, val] : sorted) {
    if (!first) out += ',';
    first = false;
    // With the default handler, dump throws on invalid UTF-8; replace writes the U+FFFD character
    // instead, so printing a stored key cannot fail on its bytes.
    out += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ':';
    WriteCompactJSON(*val, out);
  }
  out += '}';
}

void WriteCompactJSON(const google::protobuf::Value& v, std::string& out) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue:
      out += "null";
      break;
    case google::protobuf::Value::kNumberValue:
      out += base::FormatJSONNumber(v.number_value());
      break;
    case google::protobuf::Value::kStringValue:
      out += nlohmann::json(v.string_value())
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      break;
    case google::protobuf::Value::kBoolValue:
      out += v.bool_value() ? "true" : "false";
      break;
    case google::protobuf::Value::kStructValue:
      WriteCompactJSON(v.struct_value(), out);
      break;
    case google::protobuf::Value::kListValue: {
      out += '[';
      bool first = true;
      for (const auto& item : v.list_value().values()) {
        if (!first) out += ',';
        first = false;
        WriteCompactJSON(item, out);
      }
      out += ']';
      break;
    }
    // A Value with no kind set still has to leave valid JSON inside a list or object, hence null;
    // at the top level structValueToString gives an empty text for it.
    default:
      out += "null";
  }
}

// ---- metadata ----------------------------------------------------------------

// Parses text as a JSON object into out; a JSON null adds nothing.
Status MergeJSONObject(const std::string& text, std::map<std::string, google::protobuf::Value>& out,
                       bool allowNull) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return Fail(parsed.error().message());
  nlohmann::json j = std::move(*parsed);
  if (j.is_null() && allowNull) return Ok();
  if (!j.is_object()) return Fail("JSON value is not an object");
  // A key already in out is overwritten whole, nested objects included, not merged member by
  // member. Keys stored before a failing item stay in out, so a caller should not use the map
  // after an error.
  for (const auto& [k, item] : j.items()) {
    auto v = JSONToValue(item);
    if (!v) return std::unexpected(v.error());
    out[k] = std::move(*v);
  }
  return Ok();
}

}  // namespace

namespace {
Result<google::protobuf::Value> jsonToValue(const nlohmann::json& j, int depth);
}  // namespace

Result<google::protobuf::Value> JSONToValue(const nlohmann::json& j) { return jsonToValue(j, 0); }

namespace {

Result<google::protobuf::Value> jsonToValue(const nlohmann::json& j, int depth) {
  // The outermost value has depth 0 and each array or object adds one, so the recursion is bounded
  // however the JSON was built.
  if (depth > base::kMaxJSONDepth)
    return Failf("JSON nesting exceeds {} levels", base::kMaxJSONDepth);
  google::protobuf::Value v;
  if (j.is_null()) {
    v.set_null_value(google::protobuf::NULL_VALUE);
  } else if (j.is_boolean()) {
    v.set_bool_value(j.get<bool>());
  } else if (j.is_number()) {
    v.set_number_value(j.get<double>());
  } else if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!base::ValidUTF8(s)) return Failf("invalid UTF-8 in string: {}", base::Quote(s));
    v.set_string_value(s);
  } else if (j.is_array()) {
    // Taking the mutable list sets the kind even when the loop adds nothing, so [] stays an empty
    // list and not an unset Value; the struct branch does the same for {}.
    auto* list = v.mutable_list_value();
    for (const auto& item : j) {
      auto iv = jsonToValue(item, depth + 1);
      if (!iv) return std::unexpected(iv.error());
      *list->add_values() = std::move(*iv);
    }
  } else if (j.is_object()) {
    auto* fields = v.mutable_struct_value()->mutable_fields();
    for (const auto& [key, item] : j.items()) {
      if (!base::ValidUTF8(key)) return Failf("invalid UTF-8 in field name: {}", base::Quote(key));
      auto iv = jsonToValue(item, depth + 1);
      if (!iv) return std::unexpected(iv.error());
      (*fields)[key] = std::move(*iv);
    }
  }
  return v;
}

}  // namespace

Result<std::unique_ptr<api::MemoryServiceClient>> createMemoryClient(cli::Command& cmd) {
  return createMemoryClientWithTimeout(cmd, net::kDefaultRequestTimeout);
}

Result<std::unique_ptr<api::MemoryServiceClient>> createMemoryClientWithTimeout(
    cli::Command& cmd, std::chrono::nanoseconds timeout) {
  return env::Of(cmd).Client(api::NewMemoryServiceClient, timeout);
}

Result<PairedBool> resolvePairedBoolFlag(cli::Command& cmd, std::string_view includeName,
                                         std::string_view excludeName, bool includeValue,
                                         bool defaultValue) {
  const bool includeGiven = cmd.Changed(includeName);
  const bool excludeGiven = cmd.Changed(excludeName);
  // Naming both switches is an error whatever their values, even --include=false with
  // --exclude=false.
  if (includeGiven && excludeGiven) {
    return Failf("cannot use --{} and --{} together", includeName, excludeName);
  }
  // The include switch passes on its own parsed value, so setting it to false counts as an
  // explicit false.
  if (includeGiven) return PairedBool{includeValue, true};
  if (!excludeGiven) return PairedBool{defaultValue, false};
  const cli::Flag* exclude = cmd.LookupFlag(excludeName);
  // An exclude switch set to false excludes nothing and is treated as if it had not been given:
  // the default applies and explicitChoice stays false.
  if (exclude != nullptr && exclude->value && exclude->value->String() == "false") {
    return PairedBool{defaultValue, false};
  }
  return PairedBool{false, true};
}

Status parseMetadataArgs(const std::vector<std::string>& values,
                         std::map<std::string, google::protobuf::Value>& out) {
  for (const std::string& v : values) {
    // The leading '@' is tested first, so "@a=b" names the file "a=b" and is not split into key
    // and value.
    if (v.starts_with('@')) {
      const std::string file = v.substr(1);
      state::UserFileStream in(file);
      if (!in) {
        return WrapErr(fmt::format("error reading metadata file {}", file),
                       Error("open " + file + ": " + SysErr(errno)));
      }
      std::stringstream ss;
      ss << in.rdbuf();
      if (in.bad()) {
        return WrapErr(fmt::format("error reading metadata file {}", file),
                       Error("read " + file + ": " + SysErr(errno)));
      }
      // A file holding just null is accepted and adds no entries.
      auto st = MergeJSONObject(ss.str(), out, true);
      if (!st) return WrapErr(fmt::format("error parsing JSON from {}", file), st.error());
    } else if (v.starts_with('{') && v.ends_with('}')) {
      auto st = MergeJSONObject(v, out, false);
      if (!st) return WrapErr("error parsing inline JSON metadata", st.error());
    } else {
      size_t eq = v.find('=');
      if (eq == std::string::npos) {
        return Failf(
            "invalid metadata format: {} (supported formats: key=value, @file.json, or "
            "{{\"key\":\"value\"}})",
            v);
      }
      google::protobuf::Value text;
      // The split is at the first '=', so "a=b=c" stores "b=c" under "a", and "a=" stores an empty
      // text. The value is kept as a string without looking at its content: "n=5" gives the text
      // "5", while {"n":5} gives a number.
      text.set_string_value(v.substr(eq + 1));
      out[v.substr(0, eq)] = std::move(text);
    }
  }
  return Ok();
}

std::string structValueToString(const google::protobuf::Value* value) {
  if (value == nullptr) return "";
  switch (value->kind_case()) {
    case google::protobuf::Value::kNullValue:
      return "null";
    case google::protobuf::Value::kNumberValue:
      return FormatMetadataNumber(value->number_value());
    case google::protobuf::Value::kStringValue:
      // A string at the top level is printed raw, without quotes or escapes; inside a list or
      // struct the same string is written as quoted JSON.
      return value->string_value();
    case google::protobuf::Value::kBoolValue:
      return value->bool_value() ? "true" : "false";
    case google::protobuf::Value::kStructValue:
    case google::protobuf::Value::kListValue: {
      std::string out;
      WriteCompactJSON(*value, out);
      return out;
    }
    default:
      return "";
  }
}

}  // namespace velmora::commands::memory
