/*
 * Renders protobuf messages as indented JSON with sorted keys, walking them by reflection. Writer
 * appends to one string: Message offers the message to WellKnown first, then renders each set
 * field through Field and Value, which come back to Message for nested ones. Values inside
 * containers are captured as separate strings, because keys can be written only after sorting.
 * Depth travels along as an argument, so a captured value already has its final indentation.
 * WriteProtoMessageAsJSON repeats the top level by hand to pass long lists on in blocks, and its
 * layout must stay the same as Message's.
 */
#include "api/record_json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"

namespace velmora::api {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Judges by name alone: "space_id" and "spaceId" match, "grid" does not. Value checks the type and
// the length of 16 bytes itself.
bool IsIDField(const FD* f) {
  const std::string& n = f->name();
  return n == "id" || n.ends_with("_id") || n.ends_with("Id");
}
bool IsIDListField(const FD* f) {
  const std::string& n = f->name();
  return n.ends_with("_ids") || n.ends_with("Ids");
}

bool ParseDecimalInt(std::string_view s, int64_t* out) {
  std::string_view digits = s;
  // from_chars accepts a minus but no plus, so a leading plus is removed by hand.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  // Without this test "+-5" would lose its plus and be read as -5.
  if (digits[0] == '-' && s[0] == '+') return false;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // The whole text must be used up, so "12a" fails, as does a number outside the int64 range.
  return ec == std::errc() && p == digits.data() + digits.size();
}

namespace {

// ---- the direct rendering -------------------------------------------------------

class Writer {
 public:
  // The text so far. Capture swaps it out for a while, so code that runs inside a capture sees
  // only its own output.
  std::string out;

  void Message(const pb::Message& m, int depth);
  void Field(const pb::Message& m, const FD* f, int depth);
  void Value(const pb::Message& m, const FD* f, int index, int depth, bool rewrite);
  void WellKnown(const pb::Message& m, int depth, bool* handled);
  void Indent(int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }

 private:
  struct Entry {
    std::string key;
    std::string value;
  };

  // Expects values already rendered for depth + 1. The closing brace stands at depth, and the
  // opening one goes wherever the text currently ends.
  void Object(std::vector<Entry>& entries, int depth) {
    if (entries.empty()) {
      out += "{}";
      return;
    }
    // Sorts by the bytes of the final, unescaped keys: capitals come before small letters, and the
    // map key "10" before "2".
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    out.push_back('{');
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out.push_back(',');
      Indent(depth + 1);
      out += base::JSONString(entries[i].key);
      out += ": ";
      out += entries[i].value;
    }
    Indent(depth);
    out.push_back('}');
  }
  void Array(const std::vector<std::string>& items, int depth) {
    if (items.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out.push_back(',');
      Indent(depth + 1);
      out += items[i];
    }
    Indent(depth);
    out.push_back(']');
  }

  // Renders into a fresh buffer and returns it, for values inside containers.
  template <typename F>
  std::string Capture(F&& f) {
    // The text so far waits in saved while f writes to an empty out; the second swap restores it
    // and leaves the new text in saved. Captures can therefore nest.
    std::string saved;
    saved.swap(out);
    f();
    saved.swap(out);
    return saved;
  }

  void StructValue(const pb::Message& v, int depth);
  void Number(double d);
};

void Writer::Number(double d) {
  if (std::isnan(d)) {
    // JSON has no literals for NaN and the infinities, so they are written as strings.
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    out += base::FormatJSONNumber(d);
  }
}

void Writer::StructValue(const pb::Message& v, int depth) {
  const pb::Reflection* r = v.GetReflection();
  const pb::Descriptor* d = v.GetDescriptor();
  const pb::OneofDescriptor* kind = d->FindOneofByName("kind");
  const FD* set = kind ? r->GetOneofFieldDescriptor(v, kind) : nullptr;
  // A Value with no kind set is rendered as null, like an explicit null.
  if (set == nullptr) {
    out += "null";
    return;
  }
  switch (set->number()) {
    case 1:
      out += "null";
      break;
    case 2:
      Number(r->GetDouble(v, set));
      break;
    case 3:
      out += base::JSONString(r->GetString(v, set));
      break;
    case 4:
      out += r->GetBool(v, set) ? "true" : "false";
      break;
    case 5:
    // Struct and ListValue go back through Message, where WellKnown picks them up and calls
    // StructValue for their elements.
    case 6:
      Message(r->GetMessage(v, set), depth);
      break;
  }
}

// Renders the types that have a JSON form of their own. For other types it sets handled to false
// and leaves out untouched, which lets callers go on with the same Writer.
void Writer::WellKnown(const pb::Message& m, int depth, bool* handled) {
  *handled = true;
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  const std::string& name = d->full_name();
  if (name == "google.protobuf.Timestamp" || name == "google.protobuf.Duration") {
    int64_t secs = r->GetInt64(m, d->FindFieldByNumber(1));
    int32_t nanos = r->GetInt32(m, d->FindFieldByNumber(2));
    std::string frac;
    if (nanos != 0) {
      int32_t n = nanos < 0 ? -nanos : nanos;
      // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 nanos give ".500",
      // 1500000 give ".001500" and 1500 give ".000001500".
      if (n % 1000000 == 0)
        frac = fmt::format(".{:03}", n / 1000000);
      else if (n % 1000 == 0)
        frac = fmt::format(".{:06}", n / 1000);
      else
        frac = fmt::format(".{:09}", n);
    }
    if (name == "google.protobuf.Duration") {
      // The sign may be in nanos alone: 0 seconds and -250000000 nanos must give "-0.250s", and a
      // zero secs cannot show the minus.
      bool neg = secs < 0 || nanos < 0;
      out += fmt::format("\"{}{}{}s\"", neg ? "-" : "", secs < 0 ? -secs : secs, frac);
      return;
    }
    base::Timestamp ts{secs, 0};
    std::string whole = base::FormatRFC3339(ts);  // "...:SSZ"
    // Takes off the final Z so that the fraction can go between the seconds and the Z.
    whole.pop_back();
    out += "\"" + whole + frac + "Z\"";
    return;
  }
  if (name == "google.protobuf.Struct") {
    std::vector<Entry> entries;
    if (const auto* st = dynamic_cast<const pb::Struct*>(&m); st != nullptr) {
      // Read through its own map: reflection would first copy every entry
      // into a list beside it. The keys are unique, so the sort gives the
      // same order either way.
      for (const auto& [key, val] : st->fields()) {
        entries.push_back({key, Capture([&] { StructValue(val, depth + 1); })});
      }
      Object(entries, depth);
      return;
    }
    // Reached by a message that has Struct's full name but is not the generated class, such as a
    // DynamicMessage.
    const FD* fields = d->FindFieldByNumber(1);
    int n = r->FieldSize(m, fields);
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, fields, i);
      const pb::Reflection* er = entry.GetReflection();
      const pb::Descriptor* ed = entry.GetDescriptor();
      std::string key = er->GetString(entry, ed->FindFieldByNumber(1));
      const pb::Message& val = er->GetMessage(entry, ed->FindFieldByNumber(2));
      entries.push_back({key, Capture([&] { StructValue(val, depth + 1); })});
    }
    Object(entries, depth);
    return;
  }
  if (name == "google.protobuf.Value") {
    StructValue(m, depth);
    return;
  }
  if (name == "google.protobuf.ListValue") {
    const FD* values = d->FindFieldByNumber(1);
    std::vector<std::string> items;
    int n = r->FieldSize(m, values);
    for (int i = 0; i < n; ++i)
      items.push_back(
          Capture([&] { StructValue(r->GetRepeatedMessage(m, values, i), depth + 1); }));
    Array(items, depth);
    return;
  }
  if (name == "google.protobuf.Empty") {
    out += "{}";
    return;
  }
  // A wrapper is rendered as its bare value. With rewrite off, a BytesValue is always base64, even
  // at 16 bytes.
  if (d->file()->name() == "google/protobuf/wrappers.proto") {
    const FD* v = d->FindFieldByNumber(1);
    Value(m, v, -1, depth, false);
    return;
  }
  *handled = false;
}

// One field value (index -1 for a singular field). `rewrite` applies the
// identifier and file-size rules, which hold for message fields only.
void Writer::Value(const pb::Message& m, const FD* f, int index, int depth, bool rewrite) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      return;
    case FD::CPPTYPE_UINT32:
      out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      return;
    case FD::CPPTYPE_INT64: {
      int64_t v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      // 64-bit integers are quoted because readers that keep numbers as doubles lose digits above
      // 2^53. Only a singular file_size is written bare.
      if (rewrite && !rep && f->name() == "file_size")
        out += std::to_string(v);
      else
        out.append(1, '\"').append(std::to_string(v)).append(1, '\"');
      return;
    }
    case FD::CPPTYPE_UINT64: {
      uint64_t v = rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
      // A file_size beyond the int64 range stays quoted.
      if (rewrite && !rep && f->name() == "file_size" && v <= static_cast<uint64_t>(INT64_MAX))
        out += std::to_string(v);
      else
        out.append(1, '\"').append(std::to_string(v)).append(1, '\"');
      return;
    }
    case FD::CPPTYPE_DOUBLE:
      Number(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      return;
    case FD::CPPTYPE_FLOAT: {
      // The float's shortest text, read back as a double.
      float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
      if (!std::isfinite(v)) {
        Number(v);
        return;
      }
      // Widening 0.1f directly would print 0.10000000149011612; going through its shortest text
      // gives 0.1. The 32 bytes are ample for any finite float.
      char buf[32];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
      (void)ec;
      Number(std::strtod(std::string(buf, p).c_str(), nullptr));
      return;
    }
    case FD::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      return;
    case FD::CPPTYPE_ENUM: {
      int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // An enum number without a name in the schema, perhaps sent by a newer server, is written as
      // a bare number.
      const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByNumber(v);
      if (f->enum_type()->full_name() == "google.protobuf.NullValue")
        out += "null";
      else if (ev != nullptr)
        out += base::JSONString(ev->name());
      else
        out += std::to_string(v);
      return;
    }
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& v = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() != FD::TYPE_BYTES) {
        out += base::JSONString(v);
        return;
      }
      // Both the name and the length must fit: a 16-byte "space_id" becomes UUID text, while one
      // of another length falls back to base64.
      bool as_uuid = rewrite && v.size() == 16 && (rep ? IsIDListField(f) : IsIDField(f));
      if (as_uuid)
        out.append(1, '\"').append(base::formatUUID(v)).append(1, '\"');
      else
        out.append(1, '\"').append(base::Base64Encode(v)).append(1, '\"');
      return;
    }
    case FD::CPPTYPE_MESSAGE:
      Message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), depth);
      return;
  }
}

void Writer::Message(const pb::Message& m, int depth) {
  bool handled = false;
  WellKnown(m, depth, &handled);
  if (handled) return;
  const pb::Reflection* r = m.GetReflection();
  std::vector<const FD*> fields;
  // ListFields gives only fields that are set and lists that are not empty, so absent ones get no
  // key, and a message with none becomes "{}".
  r->ListFields(m, &fields);
  std::vector<Entry> entries;
  entries.reserve(fields.size());
  for (const FD* f : fields) {
    entries.push_back({snakeToCamelCase(f->name()), Capture([&] { Field(m, f, depth); })});
  }
  Object(entries, depth);
}

// The value of field f of m, whose object stands at depth.
void Writer::Field(const pb::Message& m, const FD* f, int depth) {
  const pb::Reflection* r = m.GetReflection();
  if (f->is_map()) {
    const pb::Descriptor* entry_d = f->message_type();
    const FD* key_f = entry_d->FindFieldByNumber(1);
    const FD* val_f = entry_d->FindFieldByNumber(2);
    std::vector<Entry> items;
    int n = r->FieldSize(m, f);
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
      // 64-bit integer keys come back quoted too. The parse below strips the quotes and escapes,
      // since Object quotes each key again.
      std::string key = Capture([&] { Value(entry, key_f, -1, depth + 1, false); });
      if (key.front() == '"') {
        // A string key is already quoted; others (numbers, bools) are bare.
        auto parsed = nlohmann::json::parse(key, nullptr, false);
        key = parsed.is_string() ? parsed.get<std::string>() : key;
      }
      items.push_back({key, Capture([&] { Value(entry, val_f, -1, depth + 2, false); })});
    }
    Object(items, depth + 1);
  } else if (f->is_repeated()) {
    std::vector<std::string> items;
    int n = r->FieldSize(m, f);
    // For a message at depth 0 the items stand at depth 2, four spaces in, and the closing bracket
    // at depth 1, two spaces in.
    for (int i = 0; i < n; ++i) items.push_back(Capture([&] { Value(m, f, i, depth + 2, true); }));
    Array(items, depth + 1);
  } else {
    Value(m, f, -1, depth + 1, true);
  }
}

// A list of records at the top of a document: the field holds messages and
// is not a map.
bool isRecordList(const FD* f) {
  return f->is_repeated() && !f->is_map() && f->cpp_type() == FD::CPPTYPE_MESSAGE;
}

}  // namespace

// Splits at underscores and joins the parts: "page_image_id" gives "pageImageID" and "memory_ids"
// gives "memoryIDs". Empty parts vanish, so a double underscore acts like a single one.
std::string snakeToCamelCase(std::string_view name) {
  if (name == "next_token") return "nextToken";
  if (name == "id") return "id";
  std::string out;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t us = name.find('_', start);
    std::string_view part =
        name.substr(start, us == std::string_view::npos ? name.npos : us - start);
    if (first) {
      // The first part keeps its case, so names already in camel case pass through unchanged.
      out += part;
      first = false;
    } else if (part == "id") {
      out += "ID";
    } else if (part == "ids") {
      out += "IDs";
    } else if (!part.empty()) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))));
      out += part.substr(1);
    }
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  return out;
}

Result<std::string> formatProtoMessageAsJSON(const pb::Message& msg) {
  Writer w;
  w.Message(msg, 0);
  return std::move(w.out);
}

std::string formatProtoMessageAsJSONAt(const pb::Message& msg, int depth) {
  Writer w;
  w.Message(msg, depth);
  return std::move(w.out);
}

bool WriteProtoMessageAsJSON(const pb::Message& msg,
                             const std::function<bool(std::string_view)>& sink) {
  Writer w;
  const pb::Reflection* r = msg.GetReflection();
  std::vector<const FD*> fields;
  r->ListFields(msg, &fields);
  // With no list of records there is nothing to pass on early, so the document goes to sink in one
  // piece.
  if (std::none_of(fields.begin(), fields.end(), isRecordList)) {
    w.Message(msg, 0);
    return sink(w.out);
  }
  bool handled = false;
  // Needed for types such as ListValue, whose values field looks like a record list but must be
  // rendered as a plain array.
  w.WellKnown(msg, 0, &handled);
  if (handled) return sink(w.out);
  // The keys in the order Message puts them in (the same sort over the same
  // keys); each record of a list is passed on once it is rendered.
  struct Top {
    std::string key;
    const FD* field;
  };
  std::vector<Top> top;
  top.reserve(fields.size());
  for (const FD* f : fields) top.push_back({snakeToCamelCase(f->name()), f});
  std::sort(top.begin(), top.end(), [](const Top& a, const Top& b) { return a.key < b.key; });
  constexpr size_t kBlock = 64 << 10;
  w.out.push_back('{');
  for (size_t i = 0; i < top.size(); ++i) {
    if (i) w.out.push_back(',');
    w.Indent(1);
    w.out += base::JSONString(top[i].key);
    w.out += ": ";
    const FD* f = top[i].field;
    if (!isRecordList(f)) {
      // Other fields are rendered whole into the buffer and wait there for the next flush.
      w.Field(msg, f, 0);
      continue;
    }
    w.out.push_back('[');
    // At least 1, because ListFields left out empty lists; that is why "[]" needs no case here.
    const int n = r->FieldSize(msg, f);
    for (int j = 0; j < n; ++j) {
      if (j) w.out.push_back(',');
      w.Indent(2);
      // Depth 2 and rewrite on are what Field passes for the items of a list at depth 0.
      w.Value(msg, f, j, 2, true);
      // Checked only after a whole record, so a piece can exceed 65536 bytes by nearly one record.
      // Clearing the buffer loses nothing, as separators depend on the indexes and not on the text
      // before them.
      if (w.out.size() >= kBlock) {
        if (!sink(w.out)) return false;
        w.out.clear();
      }
    }
    w.Indent(1);
    w.out.push_back(']');
  }
  w.Indent(0);
  w.out.push_back('}');
  // The last piece holds at least the closing brace, so sink is called even right after a flush.
  return sink(w.out);
}

}  // namespace velmora::api
