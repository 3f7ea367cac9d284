/*
 * Renders a protobuf message as indented JSON by walking its descriptor through reflection.
 * MessageAt visits the fields in descriptor order and passes each to the singular, array, map or
 * oneof renderer, and these come back to it through ValueOf for nested messages. Each level
 * returns finished text that its parent embeds, so depth travels down to keep the indentation
 * right. A NaN or infinite number anywhere fails the whole rendering, and no partial text is
 * returned.
 */
#include "commands/memory/plain_record_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace velmora::commands::memory {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

constexpr int kIndent = 2;

// Expects a non-finite value: whatever is neither NaN nor positive is reported as "-Inf".
Error Unsupported(double v) {
  std::string what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error("json: unsupported value: " + what);
}

Result<std::string> Double(double v) {
  if (!std::isfinite(v)) return std::unexpected(Unsupported(v));
  return base::FormatJSONNumber(v);
}

// Floats keep their own path because widened to double, 0.1f would print the digits of
// 0.10000000149011612.
Result<std::string> Float(float v) {
  if (!std::isfinite(v)) return std::unexpected(Unsupported(v));
  return formatPlainFloat32(v);
}

void NewLine(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth * kIndent), ' ');
}

// An object of already rendered members at `depth`.
std::string Object(const std::vector<std::pair<std::string, std::string>>& members, int depth) {
  // Without this, an object with no members would be spread over two lines.
  if (members.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    NewLine(out, depth + 1);
    out += base::JSONString(key);
    out += ": ";
    out += value;
  }
  NewLine(out, depth);
  out.push_back('}');
  return out;
}

// Declared ahead because ValueOf and MessageAt call each other; the recursion goes as deep as the
// messages nest.
Result<std::string> MessageAt(const Message& msg, int depth);

// One value of a singular field (or one element of a repeated field when
// index >= 0).
Result<std::string> ValueOf(const Message& msg, const FieldDescriptor* f, int index, int depth) {
  const Reflection* r = msg.GetReflection();
  // Reflection has separate getters for repeated and singular fields, so an index of -1 selects
  // the singular ones.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r->GetRepeatedInt32(msg, f, index) : r->GetInt32(msg, f));
    case FieldDescriptor::CPPTYPE_INT64:
      // 64-bit integers are written as bare JSON numbers, not quoted, so a reader that parses
      // numbers as doubles loses precision above 2^53.
      return std::to_string(rep ? r->GetRepeatedInt64(msg, f, index) : r->GetInt64(msg, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(msg, f, index) : r->GetUInt32(msg, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(msg, f, index) : r->GetUInt64(msg, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Double(rep ? r->GetRepeatedDouble(msg, f, index) : r->GetDouble(msg, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Float(rep ? r->GetRepeatedFloat(msg, f, index) : r->GetFloat(msg, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return std::string((rep ? r->GetRepeatedBool(msg, f, index) : r->GetBool(msg, f)) ? "true"
                                                                                        : "false");
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums appear as their number, which also works for values the descriptor has no name for.
      return std::to_string(rep ? r->GetRepeatedEnumValue(msg, f, index) : r->GetEnumValue(msg, f));
    case FieldDescriptor::CPPTYPE_STRING: {
      // The reference below may point into scratch, so scratch has to live until the text is
      // encoded.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(msg, f, index, &scratch)
                                 : r->GetStringReference(msg, f, &scratch);
      return f->type() == FieldDescriptor::TYPE_BYTES ? base::JSONString(base::Base64Encode(s))
                                                      : base::JSONString(s);
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return MessageAt(rep ? r->GetRepeatedMessage(msg, f, index) : r->GetMessage(msg, f), depth);
  }
  return std::string("null");
}

// True when a field without presence holds its zero value.
bool IsZero(const Message& msg, const FieldDescriptor* f) {
  const Reflection* r = msg.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // Negative zero compares equal to 0 and is left out too, while NaN does not, so it reaches
      // ValueOf and fails there.
      return r->GetDouble(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(msg, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(msg, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(msg, f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(msg, f);
  }
  return true;
}

// A map field as an object with keys in ascending order of their text.
Result<std::string> MapOf(const Message& msg, const FieldDescriptor* f, int depth) {
  const Reflection* r = msg.GetReflection();
  const int n = r->FieldSize(msg, f);
  const FieldDescriptor* keyField = f->message_type()->map_key();
  const FieldDescriptor* valueField = f->message_type()->map_value();
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Message& entry = r->GetRepeatedMessage(msg, f, i);
    auto key = ValueOf(entry, keyField, -1, depth + 1);
    if (!key) return key;
    std::string keyText = *key;
    if (keyField->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      // Object quotes every key itself, so a string key is taken raw here; the text from ValueOf
      // is already quoted and would be quoted twice. Integer and bool keys use the ValueOf text as
      // it is.
      keyText = entry.GetReflection()->GetString(entry, keyField);
    }
    auto value = ValueOf(entry, valueField, -1, depth + 1);
    if (!value) return value;
    members.emplace_back(std::move(keyText), std::move(*value));
  }
  // Map keys are unique, so the order is total.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The sort above makes the output independent of the map's own iteration order. It compares
  // text, not numbers, so key "10" comes before "9".
  return Object(members, depth);
}

// Expects at least one element, which MessageAt ensures by skipping empty fields; with none, the
// brackets would enclose a blank line.
Result<std::string> ArrayOf(const Message& msg, const FieldDescriptor* f, int depth) {
  const int n = msg.GetReflection()->FieldSize(msg, f);
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    NewLine(out, depth + 1);
    auto v = ValueOf(msg, f, i, depth + 1);
    if (!v) return v;
    out += *v;
  }
  NewLine(out, depth);
  out.push_back(']');
  return out;
}

// The oneof group: null, or {"Member": value}.
Result<std::string> OneofOf(const Message& msg, const OneofDescriptor* o, int depth) {
  const FieldDescriptor* chosen = msg.GetReflection()->GetOneofFieldDescriptor(msg, o);
  // An unset group is still shown, as null, unlike unset plain fields, which are left out.
  if (chosen == nullptr) return std::string("null");
  auto v = ValueOf(msg, chosen, -1, depth + 1);
  if (!v) return v;
  // The chosen member is written even when it holds zero, since being chosen is itself
  // information.
  return Object({{plainRecordCamelCase(chosen->name()), std::move(*v)}}, depth);
}

Result<std::string> MessageAt(const Message& msg, int depth) {
  const Descriptor* d = msg.GetDescriptor();
  const Reflection* r = msg.GetReflection();
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The oneof that protobuf synthesises for a proto3 optional field is not a real one, so such a
    // field falls through to the presence branch below.
    if (const OneofDescriptor* o = f->real_containing_oneof(); o != nullptr) {
      // The group stands where its first member is declared.
      if (o->field(0) != f) continue;
      auto v = OneofOf(msg, o, depth + 1);
      if (!v) return v;
      members.emplace_back(plainRecordCamelCase(o->name()), std::move(*v));
      continue;
    }
    Result<std::string> v;
    if (f->is_map()) {
      if (r->FieldSize(msg, f) == 0) continue;
      v = MapOf(msg, f, depth + 1);
    } else if (f->is_repeated()) {
      if (r->FieldSize(msg, f) == 0) continue;
      v = ArrayOf(msg, f, depth + 1);
    } else if (f->has_presence()) {
      // Presence decides here, not the value: an optional int32 set to 0 is written as 0.
      if (!r->HasField(msg, f)) continue;
      // Present bytes still count as empty when they hold nothing.
      if (f->type() == FieldDescriptor::TYPE_BYTES && IsZero(msg, f)) continue;
      v = ValueOf(msg, f, -1, depth + 1);
    } else {
      if (IsZero(msg, f)) continue;
      v = ValueOf(msg, f, -1, depth + 1);
    }
    if (!v) return v;
    // Plain fields keep their declared name, whereas oneof groups and their members are
    // camel-cased.
    members.emplace_back(f->name(), std::move(*v));
  }
  return Object(members, depth);
}

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Capitalises each word and drops the underscore before a lower-case letter: "content_length"
// gives "ContentLength" and "_id" gives "XId". An underscore before anything else stays, so "a_1"
// gives "A_1". A letter after a digit starts a new word: "v1beta" gives "V1Beta".
std::string plainRecordCamelCase(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && i == 0) {
      out.push_back('X');  // a leading "_" still starts a capitalised word
    } else if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) {
      // "_x" becomes "X" below
    } else if (IsDigit(c)) {
      out.push_back(c);
    } else {
      if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
      out.push_back(c);
      while (i + 1 < s.size() && IsLower(s[i + 1])) out.push_back(s[++i]);
    }
  }
  return out;
}

// Takes the shortest digits that read back as the same float, then places the decimal point
// itself: plain notation from 1e-6 up to but not including 1e21, exponent notation outside that
// range.
std::string formatPlainFloat32(float v) {
  // Float rejects these values before calling, so "null" is only for direct callers.
  if (!std::isfinite(v)) return "null";
  const bool neg = std::signbit(v);
  const float a = std::fabs(v);
  // Zero is settled here because it would otherwise fall below 1e-6 and be written with an
  // exponent.
  if (a == 0) return neg ? "-0" : "0";
  char buf[64];
  // With no precision given, to_chars yields the shortest round-trip form, such as "2.5e-04" for
  // 0.00025.
  const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  std::string_view es = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  std::string out = neg ? "-" : "";
  if (a < 1e-6f || a >= 1e21f) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int ae = std::abs(exp);
    // Two exponent digits at least, except that "e-07" reads "e-7".
    if (ae < 10 && exp >= 0) out += '0';
    out += std::to_string(ae);
    return out;
  }
  const int nd = static_cast<int>(digits.size());
  // For 1200 the digits are "12" and exp is 3, so dp is 4 and the loop pads with zeros to "1200".
  // For 0.00025 the digits are "25" and exp is -4, so dp is -3.
  const int dp = exp + 1;  // digits before the decimal point
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out += i < nd ? digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  if (nd > dp) {
    out += '.';
    // A negative i stands for a zero between the point and the first digit: from dp -3, three
    // zeros and then "25" give "0.00025".
    for (int i = dp; i < nd; ++i) out += i < 0 ? '0' : digits[static_cast<size_t>(i)];
  }
  return out;
}

// The first line is not indented, so the text can follow a key directly; depth is the level at
// which the closing brace lines up, two spaces each.
Result<std::string> formatPlainRecordJSON(const Message& msg, int depth) {
  return MessageAt(msg, depth);
}

}  // namespace velmora::commands::memory
