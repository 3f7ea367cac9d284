/*
 * Produces a message's JSON in three steps: the protobuf printer writes text, the text is parsed
 * into a tree, and the tree is rewritten against the message's descriptor before being written
 * out. The rewrite recurses, each nested object being paired with the descriptor of its field's
 * type. It renames known keys, turns ID bytes into UUID text and leaves whatever it cannot convert
 * as it was.
 */
#include "api/support/record_json_tree.h"

#include <cstdint>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "api/record_json.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/uuid.h"

namespace velmora::api {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// The object keys of a Value or Struct are the user's data, not field names. Without the exception
// a user's key "string_value" inside a Value would be taken for the field and renamed.
void processJSONMessageValue(const pb::Descriptor* d, nlohmann::json& v) {
  if (!v.is_object()) return;
  const std::string& name = d->full_name();
  if (name == "google.protobuf.Value" || name == "google.protobuf.Struct") return;
  processJSONMessage(d, v);
}

// Map keys are data and keep their spelling; scalar values, bytes included, stay as printed.
void processJSONProtoMap(const FD* value_field, nlohmann::json& v) {
  if (!v.is_object() || value_field->cpp_type() != FD::CPPTYPE_MESSAGE) return;
  for (auto& [k, item] : v.items()) processJSONMessageValue(value_field->message_type(), item);
}

nlohmann::json convertBase64UUIDList(const nlohmann::json& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : list) {
    if (item.is_string()) {
      // An element that does not convert is kept as it is, so the list keeps its length and order.
      if (auto u = convertBase64ToUUID(item.get<std::string>()); u) {
        out.push_back(*u);
        continue;
      }
    }
    out.push_back(item);
  }
  return out;
}

}  // namespace

Result<std::string> convertBase64ToUUID(std::string_view b64) {
  auto raw = base::Base64Decode(b64);
  if (!raw) return WrapErr("failed to decode base64", raw.error());
  // "AQID" decodes to 3 bytes and fails here.
  if (raw->size() != 16) return Failf("invalid UUID size: expected 16 bytes, got {}", raw->size());
  return base::formatUUID(*raw);
}

void processJSONMessage(const pb::Descriptor* d, nlohmann::json& obj) {
  if (!obj.is_object()) return;
  nlohmann::json rewritten = nlohmann::json::object();
  for (auto& [key, value] : obj.items()) {
    const FD* f = d->FindFieldByName(key);
    if (f == nullptr) {
      rewritten[key] = value;
      continue;
    }
    nlohmann::json v = value;
    // Must come first: a map field is also repeated and message-typed, and the array branch would
    // skip its object.
    if (f->is_map()) {
      processJSONProtoMap(f->message_type()->FindFieldByNumber(2), v);
    } else if (f->is_repeated() && f->type() == FD::TYPE_BYTES && IsIDListField(f)) {
      if (v.is_array()) v = convertBase64UUIDList(v);
    } else if (f->is_repeated() && f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      if (v.is_array())
        for (auto& item : v) processJSONMessageValue(f->message_type(), item);
    } else if (!f->is_repeated() && f->type() == FD::TYPE_BYTES && IsIDField(f)) {
      if (v.is_string())
        if (auto u = convertBase64ToUUID(v.get<std::string>()); u) v = *u;
    } else if (!f->is_repeated() && f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      processJSONMessageValue(f->message_type(), v);
    } else if (!f->is_repeated() && f->name() == "file_size") {
      // Protobuf JSON prints 64-bit integers as strings; only this field becomes a number, "1024"
      // giving 1024.
      int64_t n;
      if (v.is_string() && ParseDecimalInt(v.get<std::string>(), &n)) v = n;
    }
    rewritten[snakeToCamelCase(key)] = std::move(v);
  }
  // Assigned only after the loop, which still reads from obj.
  obj = std::move(rewritten);
}

Result<std::string> formatProtoMessageAsJSONViaTree(const pb::Message& msg) {
  std::string text;
  pb::util::JsonPrintOptions opts;
  // The rewrite finds fields by their proto names, so camelCase keys would match nothing.
  opts.preserve_proto_field_names = true;
  auto st = pb::util::MessageToJsonString(msg, &text, opts);
  if (!st.ok()) return Failf("error marshaling message to JSON: {}", std::string(st.message()));
  // nlohmann's default object is sorted by key, as the output wants.
  nlohmann::json tree = base::ParseJSONOrDiscarded(text);
  if (tree.is_discarded()) return Fail("error processing JSON structure: invalid JSON");
  processJSONMessage(msg.GetDescriptor(), tree);
  std::string out = base::WriteJSON(tree);
  out.pop_back();  // no final line break
  return out;
}

}  // namespace velmora::api
