/*
 * Fills a protobuf message from a parsed JSON tree by walking the message's descriptor, so no
 * generated type is named. setMessage matches the keys of one object to fields and hands each
 * value to setValue, which converts it and calls back into setMessage for nested messages. A path
 * such as a.b is carried along only for error texts. Strings are moved out of the tree on the way,
 * so it cannot be used again afterwards. The first error ends the walk and leaves the message
 * partly filled; the caller must then discard it.
 */
#include "commands/decisionmodel/json_to_proto.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"

namespace velmora::commands::decisionmodel {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::json;

std::string where(const std::string& path) { return path.empty() ? "" : "(" + path + ") "; }

Status fail(const std::string& path, const std::string& what) { return Fail(where(path) + what); }

// Declared ahead because setValue and setMessage call each other. Recursion follows the nesting of
// the document, so its depth has to be limited before the tree gets here.
Status setMessage(json& v, Message* msg, const std::string& path);

// Accepts a JSON integer or a decimal string, the form protobuf JSON uses for 64-bit values. A
// number with a fraction or exponent, such as 1.0, is stored by the library as a float and is
// refused.
template <typename T>
Result<T> integer(const json& v, const std::string& path, const FieldDescriptor* f) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      // Compared as uint64_t so that no value is narrowed before the test. For int32_t, 3000000000
      // exceeds 2147483647 and is refused.
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Fail(where(path) + f->name() + ": value out of range");
      }
      return static_cast<T>(u);
    }
    auto i = v.get<int64_t>();
    // The i > 0 guard keeps a negative number from turning into a huge unsigned one in the
    // upper-bound test. For an unsigned T the minimum is 0, so -1 already fails the first
    // condition.
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 &&
         static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return Fail(where(path) + f->name() + ": value out of range");
    }
    return static_cast<T>(i);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // strtoll and strtoull report overflow through errno but do not reset it, so an old value
    // would look like a failure here.
    errno = 0;
    char* end = nullptr;
    if constexpr (std::is_signed_v<T>) {
      long long x = std::strtoll(s.c_str(), &end, 10);
      // The empty string needs its own test, since it would otherwise pass as 0. Requiring the end
      // of the text refuses "12x".
      if (!s.empty() && *end == '\0' && errno == 0 && x >= std::numeric_limits<T>::min() &&
          x <= std::numeric_limits<T>::max())
        return static_cast<T>(x);
    } else {
      unsigned long long x = std::strtoull(s.c_str(), &end, 10);
      // strtoull accepts "-1" and returns the largest unsigned value without setting errno, hence
      // the test of the first character.
      if (!s.empty() && s[0] != '-' && *end == '\0' && errno == 0 &&
          x <= std::numeric_limits<T>::max())
        return static_cast<T>(x);
    }
  }
  return Fail(where(path) + f->name() + ": invalid value for an integer field");
}

// The three names are the protobuf JSON spellings of values that JSON numbers cannot express.
// Other strings are refused, including quoted numbers such as "1.5".
Result<double> floating(const json& v, const std::string& path, const FieldDescriptor* f) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "NaN") return std::nan("");
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  return Fail(where(path) + f->name() + ": invalid value for a number field");
}

// One value of field f (a single element for repeated fields): set or added.
Status setValue(json& v, Message* msg, const FieldDescriptor* f, const std::string& path) {
  const Reflection* r = msg->GetReflection();
  const bool rep = f->is_repeated();
  // Path handed to a nested message. Errors about this field itself use the outer path and put the
  // field name in the text.
  const std::string here = path.empty() ? f->name() : path + "." + f->name();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // MutableMessage marks the field as present even when v is an empty object, which also
      // selects it within its oneof.
      Message* child = rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
      return setMessage(v, child, here);
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return fail(path, f->name() + ": expected a string");
      std::string& s = v.get_ref<std::string&>();
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        // Accepts both base64 alphabets, padded or not, by rewriting to the standard one. "_-8"
        // becomes "/+8" and then "/+8=" to reach a multiple of four.
        std::string std64(s);
        for (char& c : std64) {
          if (c == '-') c = '+';
          if (c == '_') c = '/';
        }
        while (std64.size() % 4 != 0) std64 += '=';
        auto decoded = base::Base64Decode(std64);
        if (!decoded) return fail(path, f->name() + ": " + decoded.error().message());
        // Frees the encoded text in the tree at once, since attachments can be large and the tree
        // stays alive until the whole request is converted.
        std::string().swap(s);
        rep ? r->AddString(msg, f, std::move(*decoded)) : r->SetString(msg, f, std::move(*decoded));
      } else {
        rep ? r->AddString(msg, f, std::move(s)) : r->SetString(msg, f, std::move(s));
      }
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = f->enum_type();
      const google::protobuf::EnumValueDescriptor* val = nullptr;
      // Names must match exactly. An unknown name leaves val null and ends in the error below, as
      // does a value of some other type.
      if (v.is_string()) val = e->FindValueByName(v.get<std::string>());
      // A number is stored as given, without being looked up among the enum's names.
      if (v.is_number_integer()) {
        int n = v.get<int>();
        rep ? r->AddEnumValue(msg, f, n) : r->SetEnumValue(msg, f, n);
        return Ok();
      }
      if (val == nullptr) {
        return fail(path, f->name() + ": invalid value " + v.dump() + " for enum " +
                              std::string(e->full_name()));
      }
      rep ? r->AddEnum(msg, f, val) : r->SetEnum(msg, f, val);
      return Ok();
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!v.is_boolean()) return fail(path, f->name() + ": expected true or false");
      rep ? r->AddBool(msg, f, v.get<bool>()) : r->SetBool(msg, f, v.get<bool>());
      return Ok();
    }
#define VELMORA_INT_CASE(CPP, T, ADD, SET)         \
  case FieldDescriptor::CPP: {                     \
    auto n = integer<T>(v, path, f);               \
    if (!n) return std::unexpected(n.error());     \
    rep ? r->ADD(msg, f, *n) : r->SET(msg, f, *n); \
    return Ok();                                   \
  }
      VELMORA_INT_CASE(CPPTYPE_INT32, int32_t, AddInt32, SetInt32)
      VELMORA_INT_CASE(CPPTYPE_INT64, int64_t, AddInt64, SetInt64)
      VELMORA_INT_CASE(CPPTYPE_UINT32, uint32_t, AddUInt32, SetUInt32)
      VELMORA_INT_CASE(CPPTYPE_UINT64, uint64_t, AddUInt64, SetUInt64)
#undef VELMORA_INT_CASE
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      auto d = floating(v, path, f);
      if (!d) return std::unexpected(d.error());
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        rep ? r->AddDouble(msg, f, *d) : r->SetDouble(msg, f, *d);
      } else {
        rep ? r->AddFloat(msg, f, static_cast<float>(*d))
            : r->SetFloat(msg, f, static_cast<float>(*d));
      }
      return Ok();
    }
  }
  return fail(path, f->name() + ": unsupported field type");
}

Status setMessage(json& v, Message* msg, const std::string& path) {
  const Descriptor* d = msg->GetDescriptor();
  // Must precede the object check, because some of these types are written as a plain string or
  // number, for example a timestamp.
  if (d->file()->name().starts_with("google/protobuf/")) {
    // Well-known types keep their own JSON forms.
    auto st = google::protobuf::util::JsonStringToMessage(v.dump(), msg);
    if (!st.ok()) return fail(path, std::string(st.message()));
    return Ok();
  }
  if (!v.is_object()) return fail(path, "expected a JSON object");
  for (auto& [key, value] : v.items()) {
    // The proto name is tried first, then the JSON name, so decision_model_id and decisionModelId
    // reach the same field. Unknown keys are an error, not skipped.
    const FieldDescriptor* f = d->FindFieldByName(key);
    if (f == nullptr) {
      for (int i = 0; i < d->field_count() && f == nullptr; i++) {
        if (d->field(i)->json_name() == key) f = d->field(i);
      }
    }
    if (f == nullptr) return fail(path, key + ": Cannot find field.");
    // Comes before the oneof check, so a null member does not clash with a sibling that has a
    // value.
    if (value.is_null()) continue;  // leaves the field unset
    // Leaves out the artificial oneof that protobuf creates for a proto3 optional field.
    if (const auto* oneof = f->real_containing_oneof()) {
      if (msg->GetReflection()->HasOneof(*msg, oneof)) {
        return fail(path,
                    key + ": another member of " + std::string(oneof->name()) + " is already set");
      }
    }
    if (f->is_map()) {
      if (!value.is_object()) return fail(path, key + ": expected a JSON object");
      const Descriptor* entry = f->message_type();
      const FieldDescriptor* kf = entry->map_key();
      const FieldDescriptor* vf = entry->map_value();
      const std::string here = path.empty() ? f->name() : path + "." + f->name();
      for (auto& [mk, mv] : value.items()) {
        // Reflection treats a map as a repeated list of entry messages, each with a key and a
        // value field.
        Message* e = msg->GetReflection()->AddMessage(msg, f);
        json keyValue = mk;
        // JSON keys are always text. For an integer or bool key the text is parsed first, so "7"
        // becomes the number 7; a string key stays as it is, even if it looks like a number.
        if (kf->cpp_type() != FieldDescriptor::CPPTYPE_STRING)
          keyValue = base::ParseJSONOrDiscarded(mk);
        if (keyValue.is_discarded()) return fail(here, mk + ": invalid map key");
        VELMORA_TRY(setValue(keyValue, e, kf, here));
        // A null value keeps the entry with its key and a default value. Errors inside the value
        // carry the key, as in field[key].value.
        if (!mv.is_null()) VELMORA_TRY(setValue(mv, e, vf, here + "[" + mk + "]"));
      }
      continue;
    }
    if (f->is_repeated()) {
      if (!value.is_array()) return fail(path, key + ": expected a JSON array");
      // Adds the elements in order. Nulls are not skipped here, unlike null fields, so each one
      // must pass setValue's type checks.
      for (auto& item : value) VELMORA_TRY(setValue(item, msg, f, path));
      continue;
    }
    VELMORA_TRY(setValue(value, msg, f, path));
  }
  return Ok();
}

}  // namespace

// The empty path marks the top level, where where() leaves out the parentheses. The tree is taken
// by non-const reference because its strings are moved into msg.
Status jsonToProto(json& tree, Message* msg) { return setMessage(tree, msg, ""); }

}  // namespace velmora::commands::decisionmodel
