/*
 * Keeps protobuf records of one message type in memory and serves create, get, list, update and
 * delete calls on them through reflection, so one implementation fits many services. AddResource
 * turns a Resource into registered handlers; each reads its request's fields by name, calls the
 * store, and builds the procedure's reply type from the outcome. Fields are matched between
 * request, record and reply by name and shape, and a name that a type lacks is generally skipped.
 * The map of records and the list of their creation order change together under one mutex, and
 * reads hand out copies.
 */
#include "standin/store.h"

#include <fnmatch.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "base/base64.h"
#include "base/uuid.h"

namespace velmora::standin {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

// Tells whether a value can be moved from one field to the other. It compares type() and not just
// cpp_type(), so string and bytes, which share a C++ type, don't match. The copy and compare
// helpers below rely on this check, since reflection aborts on a field of the wrong type.
bool sameShape(const FieldDescriptor* a, const FieldDescriptor* b) {
  if (a->type() != b->type() || a->is_repeated() != b->is_repeated() ||
      a->is_map() != b->is_map()) {
    return false;
  }
  if (a->is_map()) {
    // Each map field has an entry type of its own: compare keys and values.
    return sameShape(a->message_type()->map_key(), b->message_type()->map_key()) &&
           sameShape(a->message_type()->map_value(), b->message_type()->map_value());
  }
  if (a->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // Descriptors from one pool are unique, so comparing pointers compares types.
    return a->message_type() == b->message_type();
  }
  if (a->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) return a->enum_type() == b->enum_type();
  return true;
}

// Copies one singular field by C++ type. The caller must have checked that both fields have the
// same shape, because the source's type alone picks the setter for the destination.
void copySingular(const Message& src, const FieldDescriptor* sf, Message* dst,
                  const FieldDescriptor* df) {
  const Reflection* in = src.GetReflection();
  const Reflection* out = dst->GetReflection();
  switch (sf->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out->SetInt32(dst, df, in->GetInt32(src, sf));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out->SetInt64(dst, df, in->GetInt64(src, sf));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out->SetUInt32(dst, df, in->GetUInt32(src, sf));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out->SetUInt64(dst, df, in->GetUInt64(src, sf));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out->SetDouble(dst, df, in->GetDouble(src, sf));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out->SetFloat(dst, df, in->GetFloat(src, sf));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out->SetBool(dst, df, in->GetBool(src, sf));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      out->SetEnumValue(dst, df, in->GetEnumValue(src, sf));
      break;
    // Covers bytes fields too, as reflection handles both through the string accessors.
    case FieldDescriptor::CPPTYPE_STRING:
      out->SetString(dst, df, in->GetString(src, sf));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      out->MutableMessage(dst, df)->CopyFrom(in->GetMessage(src, sf));
      break;
  }
}

// Replaces the destination list with the source's. Fields must have the same shape, as for
// copySingular.
void copyRepeated(const Message& src, const FieldDescriptor* sf, Message* dst,
                  const FieldDescriptor* df) {
  const Reflection* in = src.GetReflection();
  const Reflection* out = dst->GetReflection();
  // Without the clear, the source's elements would be appended to those already stored.
  out->ClearField(dst, df);
  int n = in->FieldSize(src, sf);
  for (int i = 0; i < n; ++i) {
    switch (sf->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out->AddInt32(dst, df, in->GetRepeatedInt32(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out->AddInt64(dst, df, in->GetRepeatedInt64(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out->AddUInt32(dst, df, in->GetRepeatedUInt32(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out->AddUInt64(dst, df, in->GetRepeatedUInt64(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        out->AddDouble(dst, df, in->GetRepeatedDouble(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        out->AddFloat(dst, df, in->GetRepeatedFloat(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out->AddBool(dst, df, in->GetRepeatedBool(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        out->AddEnumValue(dst, df, in->GetRepeatedEnumValue(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        out->AddString(dst, df, in->GetRepeatedString(src, sf, i));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // Map fields appear to reflection as repeated entry messages. The two entry types can
        // differ even when key and value types agree, and CopyFrom aborts on differing types, so
        // key and value are copied one by one.
        if (sf->is_map()) {
          const Message& from = in->GetRepeatedMessage(src, sf, i);
          Message* to = out->AddMessage(dst, df);
          copySingular(from, sf->message_type()->map_key(), to, df->message_type()->map_key());
          copySingular(from, sf->message_type()->map_value(), to, df->message_type()->map_value());
        } else {
          out->AddMessage(dst, df)->CopyFrom(in->GetRepeatedMessage(src, sf, i));
        }
        break;
    }
  }
}

// The entries of a map<string, string> field.
std::map<std::string, std::string> mapOf(const Message& msg, const std::string& field) {
  // A missing or non-map field gives an empty result. The key and value types aren't checked, so
  // the field must really map strings to strings.
  std::map<std::string, std::string> out;
  const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(field);
  if (f == nullptr || !f->is_map()) return out;
  const Reflection* r = msg.GetReflection();
  for (int i = 0; i < r->FieldSize(msg, f); ++i) {
    const Message& e = r->GetRepeatedMessage(msg, f, i);
    const Reflection* er = e.GetReflection();
    out[er->GetString(e, e.GetDescriptor()->map_key())] =
        er->GetString(e, e.GetDescriptor()->map_value());
  }
  return out;
}

// Replaces the whole map, so keys absent from m disappear; an empty m leaves the field empty. Does
// nothing when the message has no such map field.
void setMap(Message* msg, const std::string& field, const std::map<std::string, std::string>& m) {
  const FieldDescriptor* f = msg->GetDescriptor()->FindFieldByName(field);
  if (f == nullptr || !f->is_map()) return;
  const Reflection* r = msg->GetReflection();
  r->ClearField(msg, f);
  for (const auto& [k, v] : m) {
    Message* e = r->AddMessage(msg, f);
    e->GetReflection()->SetString(e, e->GetDescriptor()->map_key(), k);
    e->GetReflection()->SetString(e, e->GetDescriptor()->map_value(), v);
  }
}

// Fills in a default without overriding a value that is already there. The field must be of type
// bytes: a string field of the same name is left alone.
void setBytesIfEmpty(Message* msg, const std::string& field, const std::string& value) {
  const FieldDescriptor* f = msg->GetDescriptor()->FindFieldByName(field);
  if (f == nullptr || f->is_repeated() || f->type() != FieldDescriptor::TYPE_BYTES) return;
  if (msg->GetReflection()->GetString(*msg, f).empty()) {
    msg->GetReflection()->SetString(msg, f, value);
  }
}

// Singular fields of two messages hold the same value.
bool sameValue(const Message& a, const FieldDescriptor* fa, const Message& b,
               const FieldDescriptor* fb) {
  // The caller must have checked the shapes first, since fa's type picks the accessor for both
  // sides.
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  switch (fa->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return ra->GetInt32(a, fa) == rb->GetInt32(b, fb);
    case FieldDescriptor::CPPTYPE_INT64:
      return ra->GetInt64(a, fa) == rb->GetInt64(b, fb);
    case FieldDescriptor::CPPTYPE_UINT32:
      return ra->GetUInt32(a, fa) == rb->GetUInt32(b, fb);
    case FieldDescriptor::CPPTYPE_UINT64:
      return ra->GetUInt64(a, fa) == rb->GetUInt64(b, fb);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return ra->GetDouble(a, fa) == rb->GetDouble(b, fb);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return ra->GetFloat(a, fa) == rb->GetFloat(b, fb);
    case FieldDescriptor::CPPTYPE_BOOL:
      return ra->GetBool(a, fa) == rb->GetBool(b, fb);
    case FieldDescriptor::CPPTYPE_ENUM:
      return ra->GetEnumValue(a, fa) == rb->GetEnumValue(b, fb);
    case FieldDescriptor::CPPTYPE_STRING:
      return ra->GetString(a, fa) == rb->GetString(b, fb);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Messages count as equal when their serialized bytes are equal.
      return ra->GetMessage(a, fa).SerializeAsString() == rb->GetMessage(b, fb).SerializeAsString();
  }
  return false;
}

// List request fields that steer the listing rather than filter by value.
bool isListControl(const std::string& name) {
  // These names are left out of the by-value comparison in matchesFilters. Without that, a control
  // such as name_filter could be compared literally with a record field of the same name.
  static const char* const kControls[] = {"max_results", "next_token",      "page_size",
                                          "page_token",  "include_deleted", "include_revoked",
                                          "sort_by",     "sort_order",      "name_filter",
                                          "view",        "label_selectors"};
  for (const char* c : kControls) {
    if (name == c) return true;
  }
  return false;
}

// The record matches every filter that the list request sets.
bool matchesFilters(const Message& req, const Message& record) {
  // Each selector must be present in the record's labels with the same value; extra labels don't
  // matter. With selectors {env: prod}, a record labelled {env: prod, tier: 1} passes and one
  // labelled {tier: 1} fails.
  std::map<std::string, std::string> want = mapOf(req, "label_selectors");
  if (!want.empty()) {
    std::map<std::string, std::string> have = mapOf(record, "labels");
    for (const auto& [k, v] : want) {
      auto it = have.find(k);
      if (it == have.end() || it->second != v) return false;
    }
  }
  const Reflection* rr = req.GetReflection();
  const FieldDescriptor* nf = req.GetDescriptor()->FindFieldByName("name_filter");
  if (nf != nullptr && rr->HasField(req, nf)) {
    const FieldDescriptor* name = record.GetDescriptor()->FindFieldByName("name");
    // Record types that have no name field are matched on display_name; with neither, the name
    // filter has no effect.
    if (name == nullptr) name = record.GetDescriptor()->FindFieldByName("display_name");
    std::string pattern = rr->GetString(req, nf);
    // fnmatch returns 0 on a match, so a nonzero result rejects the record. The pattern is a shell
    // glob over the whole name: "prod*" accepts "prod-east" but not "my-prod".
    if (name != nullptr &&
        fnmatch(pattern.c_str(), record.GetReflection()->GetString(record, name).c_str(), 0) != 0) {
      return false;
    }
  }
  // The remaining request fields act as equality filters against the record field of the same
  // name. A field without explicit presence counts as unset at its default value, so a filter of
  // 0, false or "" is ignored.
  for (int i = 0; i < req.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* f = req.GetDescriptor()->field(i);
    if (f->is_repeated() || isListControl(f->name()) || !rr->HasField(req, f)) continue;
    const FieldDescriptor* g = record.GetDescriptor()->FindFieldByName(f->name());
    // A request field with no comparable counterpart in the record doesn't filter.
    if (g == nullptr || g->is_repeated() || !sameShape(f, g)) continue;
    if (!sameValue(req, f, record, g)) return false;
  }
  return true;
}

// Returns 0 for a missing field, which lets the list handler add up alternative field names.
int intField(const Message& msg, const std::string& field) {
  const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(field);
  if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_INT32) return 0;
  return msg.GetReflection()->GetInt32(msg, f);
}

// Skips a missing field, so a caller can try several names for one value.
void setStringField(Message* msg, const std::string& field, const std::string& value) {
  const FieldDescriptor* f = msg->GetDescriptor()->FindFieldByName(field);
  if (f != nullptr && f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    msg->GetReflection()->SetString(msg, f, value);
  }
}

// Finds the reply field that holds the listed records by its element type, since its name varies
// between services. message_type() is null for scalar fields, so these can't match.
const FieldDescriptor* listField(const Message& reply, const Descriptor* record) {
  for (int i = 0; i < reply.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* f = reply.GetDescriptor()->field(i);
    if (f->is_repeated() && f->message_type() == record) return f;
  }
  return nullptr;
}

}  // namespace

const std::string& Actor() {
  // The length is given because the literal contains zero bytes, at which a constructor taking a
  // plain C string would stop.
  static const std::string actor("\x5a\x1d\x00\x00\x00\x00\x40\x00\x80\x00\x00\x00\x00\x00\x00\x01",
                                 16);
  return actor;
}

// Falls back to a fixed id when no random one can be made, keeping the 16-byte length that Create
// demands of ids in requests.
std::string NewID() {
  auto id = base::NewRandomUUIDBytes();
  return id ? *id : std::string(16, '\x01');
}

// Does nothing unless the field exists and is a Timestamp, so callers can pass names that only
// some record types have.
void StampNow(Message* msg, const std::string& field) {
  const FieldDescriptor* f = msg->GetDescriptor()->FindFieldByName(field);
  if (f == nullptr || f->message_type() != google::protobuf::Timestamp::descriptor()) return;
  msg->GetReflection()->MutableMessage(msg, f)->CopyFrom(
      google::protobuf::util::TimeUtil::GetCurrentTime());
}

// Copies the fields that the source sets and the destination has under the same name and shape.
// Unset fields leave the destination's value as it is, which is what makes Update a partial
// update. The field named by skip is left out; the store uses that for ids, which it handles
// itself.
void CopySharedFields(const Message& src, Message* dst, const std::string& skip) {
  const Reflection* in = src.GetReflection();
  for (int i = 0; i < src.GetDescriptor()->field_count(); ++i) {
    const FieldDescriptor* sf = src.GetDescriptor()->field(i);
    if (sf->name() == skip) continue;
    const FieldDescriptor* df = dst->GetDescriptor()->FindFieldByName(sf->name());
    if (df == nullptr || !sameShape(sf, df)) continue;
    if (sf->is_repeated()) {
      // An empty list leaves the stored one alone.
      if (in->FieldSize(src, sf) > 0) copyRepeated(src, sf, dst, df);
    } else if (in->HasField(src, sf)) {
      copySingular(src, sf, dst, df);
    }
  }
}

// Reads string fields as well as bytes, since both have the C++ type string; the list handler uses
// it for page tokens. A missing or repeated field reads as empty.
std::string BytesField(const Message& msg, const std::string& field) {
  const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(field);
  if (f == nullptr || f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
    return "";
  }
  return msg.GetReflection()->GetString(msg, f);
}

// A missing field reads as false, so a request type without the flag behaves as if it were off.
bool BoolField(const Message& msg, const std::string& field) {
  const FieldDescriptor* f = msg.GetDescriptor()->FindFieldByName(field);
  if (f == nullptr || f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_BOOL) {
    return false;
  }
  return msg.GetReflection()->GetBool(msg, f);
}

// An empty removedField means that Remove erases records; otherwise it names the timestamp that
// marks a record as a tombstone.
Store::Store(const Descriptor* type, std::string idField, std::string removedField)
    : type_(type), idField_(std::move(idField)), removedField_(std::move(removedField)) {}

bool Store::removed(const Message& m) const {
  if (removedField_.empty()) return false;
  const FieldDescriptor* f = type_->FindFieldByName(removedField_);
  // The mark is the presence of the field, not its value.
  return f != nullptr && m.GetReflection()->HasField(m, f);
}

std::string Store::idOf(const Message& m) const { return BytesField(m, idField_); }

// Builds a record from the request, gives it an id, timestamps and default owners, and stores it.
// The finished record goes in only at the end, so a failure on the way leaves the store unchanged.
// The id comes from the request when set there, otherwise a new one is made.
Outcome Store::Create(const Message& req, const std::string& reqIdField,
                      const std::function<grpc::Status(Message*)>& prepare) {
  Record rec(google::protobuf::MessageFactory::generated_factory()->GetPrototype(type_)->New());
  // The request's id is skipped here because it is checked for length below and may be stored
  // under another field name.
  CopySharedFields(req, rec.get(), reqIdField);
  std::string id;
  const FieldDescriptor* rf = req.GetDescriptor()->FindFieldByName(reqIdField);
  if (rf != nullptr && req.GetReflection()->HasField(req, rf)) {
    id = req.GetReflection()->GetString(req, rf);
    if (id.size() != 16) {
      return {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                           reqIdField + " must be 16 bytes, got " + std::to_string(id.size())),
              nullptr};
    }
  } else {
    id = NewID();
  }
  // Both the generated and the supplied id land here, so the record's own id field agrees with its
  // key in records_.
  rec->GetReflection()->SetString(rec.get(), type_->FindFieldByName(idField_), id);
  // Stamping follows the copy, so times given in the request are overwritten, while the actor
  // fields below keep a value that the request supplied. Names the type lacks are skipped.
  for (const char* f : {"created_at", "updated_at", "assigned_at"}) StampNow(rec.get(), f);
  for (const char* f : {"created_by_id", "updated_by_id", "assigned_by_id", "owner_id",
                        "owner_principal_id", "creator_principal_id", "subject_principal_id"}) {
    setBytesIfEmpty(rec.get(), f, Actor());
  }
  {
    // This early check spares prepare from running for a known duplicate. The lock ends with the
    // block, so prepare runs without it.
    std::lock_guard lock(mu_);
    if (records_.contains(id)) {
      return {grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                           type_->name() + " " + base::formatUUID(id) + " already exists"),
              nullptr};
    }
  }
  if (prepare) {
    // prepare sees the record with its id, times and defaults filled in, and can refuse the
    // creation by returning an error.
    grpc::Status st = prepare(rec.get());
    if (!st.ok()) return {st, nullptr};
  }
  std::lock_guard lock(mu_);
  // Checked again because another call may have stored the same id while the lock was released.
  if (records_.contains(id)) {
    return {grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                         type_->name() + " " + base::formatUUID(id) + " already exists"),
            nullptr};
  }
  // The caller gets its own copy, made before the record is moved into the map, so later changes
  // to either don't show in the other.
  Record copy(rec->New());
  copy->CopyFrom(*rec);
  records_[id] = std::move(rec);
  // order_ must hold the same ids as records_: Find and List walk it and look each id up with
  // at(), which throws for an id that is absent.
  order_.push_back(id);
  return {grpc::Status::OK, std::move(copy)};
}

// A tombstone is reported as NOT_FOUND unless includeRemoved is set, the same answer as for an id
// that was never stored.
Outcome Store::Get(const std::string& id, bool includeRemoved) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || (!includeRemoved && removed(*it->second))) {
    return {grpc::Status(grpc::StatusCode::NOT_FOUND,
                         type_->name() + " " + base::formatUUID(id) + " not found"),
            nullptr};
  }
  Record copy(it->second->New());
  copy->CopyFrom(*it->second);
  return {grpc::Status::OK, std::move(copy)};
}

// Returns a copy of the first record in creation order that matches, passing over tombstones.
// match runs with the lock held.
Outcome Store::Find(const std::function<bool(const Message&)>& match) const {
  std::lock_guard lock(mu_);
  for (const auto& id : order_) {
    const Message& m = *records_.at(id);
    if (!removed(m) && match(m)) {
      Record copy(m.New());
      copy->CopyFrom(m);
      return {grpc::Status::OK, std::move(copy)};
    }
  }
  return {grpc::Status(grpc::StatusCode::NOT_FOUND, type_->name() + " not found"), nullptr};
}

// Pages through the matching records in creation order. The token is the decimal index of the
// page's first match. With 5 matches and maxResults 2, the first page ends at 2 and yields token
// "2", the next yields "4", and the last holds one record and no token.
grpc::Status Store::List(const std::function<bool(const Message&)>& keep, bool includeRemoved,
                         int maxResults, const std::string& token, Page* out) const {
  size_t start = 0;
  if (!token.empty()) {
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), start);
    // The whole token must be a number: "12x" parses as 12 but stops early, so it is refused.
    if (ec != std::errc() || p != token.data() + token.size()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid page token");
    }
  }
  std::lock_guard lock(mu_);
  // These pointers refer to stored records and are valid only while the lock is held, so copies
  // are made before returning.
  std::vector<const Message*> matching;
  for (const auto& id : order_) {
    const Message& m = *records_.at(id);
    if ((includeRemoved || !removed(m)) && keep(m)) matching.push_back(&m);
  }
  // The total counts the matches before paging, so it doesn't depend on maxResults or the token.
  out->total = static_cast<int64_t>(matching.size());
  size_t end = matching.size();
  // A maxResults of 0 or less means no limit. The strict comparison avoids a token that would lead
  // to an empty page when this one ends exactly at the last match.
  if (maxResults > 0 && start + static_cast<size_t>(maxResults) < end) {
    end = start + static_cast<size_t>(maxResults);
    out->nextToken = std::to_string(end);
  }
  // A start beyond the last match gives an empty page, not an error.
  for (size_t i = start; i < end; ++i) {
    Record copy(matching[i]->New());
    copy->CopyFrom(*matching[i]);
    out->records.push_back(std::move(copy));
  }
  return grpc::Status::OK;
}

// Applies change to a copy and writes it back only on success, so a failing change leaves the
// record as it was. It runs under the lock, making the read and write one step for other callers.
// Tombstones can't be modified.
Outcome Store::Modify(const std::string& id, const std::function<grpc::Status(Message*)>& change) {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || removed(*it->second)) {
    return {grpc::Status(grpc::StatusCode::NOT_FOUND,
                         type_->name() + " " + base::formatUUID(id) + " not found"),
            nullptr};
  }
  Record work(it->second->New());
  work->CopyFrom(*it->second);
  grpc::Status st = change(work.get());
  if (!st.ok()) return {st, nullptr};
  // Stamped after change, so an updated_at that it set doesn't survive; the same goes for
  // updated_by_id below.
  StampNow(work.get(), "updated_at");
  const FieldDescriptor* by = type_->FindFieldByName("updated_by_id");
  if (by != nullptr) work->GetReflection()->SetString(work.get(), by, Actor());
  it->second->CopyFrom(*work);
  return {grpc::Status::OK, std::move(work)};
}

// Applies the request's set fields to the stored record, then its label strategy. The id must be
// in the request under the record's own id field name.
Outcome Store::Update(const Message& req) {
  return Modify(BytesField(req, idField_), [&](Message* rec) {
    CopySharedFields(req, rec, idField_);
    const Reflection* r = req.GetReflection();
    for (const char* strategy : {"replace_labels", "merge_labels"}) {
      const FieldDescriptor* f = req.GetDescriptor()->FindFieldByName(strategy);
      if (f == nullptr || !r->HasField(req, f)) continue;
      std::map<std::string, std::string> given = mapOf(r->GetMessage(req, f), "labels");
      std::map<std::string, std::string> labels;
      // Only merging starts from the stored labels. With {a: 1, b: 2} stored and {b: 3} given,
      // merging yields {a: 1, b: 3} and replacing yields {b: 3}. Replacing with no labels given
      // clears them.
      if (std::string(strategy) == "merge_labels") labels = mapOf(*rec, "labels");
      for (const auto& [k, v] : given) labels[k] = v;
      setMap(rec, "labels", labels);
    }
    return grpc::Status::OK;
  });
}

// Marks the record as removed or erases it, depending on removedField_, and returns its last
// state. Either way a second call for the same id gets NOT_FOUND. also is run only on the marking
// path.
Outcome Store::Remove(const std::string& id, const std::function<void(Message*)>& also) {
  if (!removedField_.empty()) {
    // Modify takes the lock itself, so this branch returns before the lock below is taken.
    return Modify(id, [&](Message* rec) {
      StampNow(rec, removedField_);
      // Dropping the last three characters turns "deleted_at" into "deleted", giving
      // "deleted_by_id". The removal field's name must therefore end in "_at".
      std::string by = removedField_.substr(0, removedField_.size() - 3) + "_by_id";
      const FieldDescriptor* f = type_->FindFieldByName(by);
      if (f != nullptr) rec->GetReflection()->SetString(rec, f, Actor());
      if (also) also(rec);
      return grpc::Status::OK;
    });
  }
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) {
    return {grpc::Status(grpc::StatusCode::NOT_FOUND,
                         type_->name() + " " + base::formatUUID(id) + " not found"),
            nullptr};
  }
  // The record is moved out, not copied, as the store gives it up; the map entry and the order_
  // entry must then go together.
  Outcome out{grpc::Status::OK, std::move(it->second)};
  records_.erase(it);
  std::erase(order_, id);
  return out;
}

std::string Procedure(const std::string& service, const std::string& method) {
  return "/velmora.v1." + service + "/" + method;
}

// Leaves the status at its default of OK.
Reply Answer(Record msg) {
  Reply reply;
  reply.messages.push_back(std::move(msg));
  return reply;
}

Reply Answer(const grpc::Status& status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// Turns a store outcome into the procedure's reply. The record either is the reply type itself, or
// goes into the first singular field of its type, so a reply that wraps the record needs no code
// of its own. If neither fits, or there is no record, the reply is sent empty.
Reply Wrap(const std::string& procedure, const Outcome& out) {
  if (!out.status.ok()) return Answer(out.status);
  Record reply = NewReply(procedure);
  if (reply == nullptr) return Answer(grpc::Status(grpc::StatusCode::INTERNAL, "no reply type"));
  if (out.record != nullptr) {
    const Descriptor* d = out.record->GetDescriptor();
    if (reply->GetDescriptor() == d) {
      reply->CopyFrom(*out.record);
    } else {
      for (int i = 0; i < reply->GetDescriptor()->field_count(); ++i) {
        const FieldDescriptor* f = reply->GetDescriptor()->field(i);
        if (!f->is_repeated() && f->message_type() == d) {
          reply->GetReflection()->MutableMessage(reply.get(), f)->CopyFrom(*out.record);
          break;
        }
      }
    }
  }
  return Answer(std::move(reply));
}

// The list name is formed with a plain "s": "Space" gives "ListSpaces". Callers with an irregular
// plural set list afterwards.
Resource Standard(const std::string& service, const std::string& noun, const std::string& idField) {
  return Resource{.service = service,
                  .create = "Create" + noun,
                  .get = "Get" + noun,
                  .list = "List" + noun + "s",
                  .update = "Update" + noun,
                  .remove = "Delete" + noun,
                  .reqIdField = idField};
}

// Has the shape of a present hook. It clears the field in the message it is given, which in the
// handlers below is a copy, so stored credentials remain.
void HideCredentialsUnlessAsked(const Message& req, Message* record) {
  if (BoolField(req, "include_credentials")) return;
  const FieldDescriptor* f = record->GetDescriptor()->FindFieldByName("credentials");
  if (f != nullptr) record->GetReflection()->ClearField(record, f);
}

// Registers a handler for each method name in res that isn't empty. The handlers keep a pointer to
// the store, so it must outlive the registry; res is captured by value because they run after this
// call has returned.
void AddResource(Registry& registry, Store& store, const Resource& res) {
  // Lets the resource adjust a successful outcome before it is wrapped; errors pass through
  // untouched.
  auto present = [res](const Message& req, Outcome out) {
    if (out.status.ok() && out.record != nullptr && res.present) res.present(req, out.record.get());
    return out;
  };
  auto add = [&](const std::string& method, auto body) {
    if (method.empty()) return;
    std::string procedure = Procedure(res.service, method);
    registry.Add(procedure, [procedure, body](const Call&, const Requests& reqs) {
      // Guards the access to reqs[0] below; further requests in the call are ignored.
      if (reqs.empty())
        return Answer(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return body(procedure, *reqs[0]);
    });
  };
  Store* s = &store;
  add(res.create, [s, res, present](const std::string& proc, const Message& req) {
    std::function<grpc::Status(Message*)> prepare;
    // Binds the request to the resource's hook. When there is none, prepare stays empty and Create
    // skips that step. Capturing by reference is fine, as Create uses it only during the call.
    if (res.prepare) prepare = [&](Message* rec) { return res.prepare(req, rec); };
    return Wrap(proc, present(req, s->Create(req, res.reqIdField, prepare)));
  });
  add(res.get, [s, present](const std::string& proc, const Message& req) {
    bool all = BoolField(req, "include_deleted") || BoolField(req, "include_revoked");
    return Wrap(proc, present(req, s->Get(BytesField(req, s->idField()), all)));
  });
  add(res.update, [s, present](const std::string& proc, const Message& req) {
    return Wrap(proc, present(req, s->Update(req)));
  });
  add(res.remove, [s, present](const std::string& proc, const Message& req) {
    return Wrap(proc, present(req, s->Remove(BytesField(req, s->idField()))));
  });
  add(res.list, [s, res](const std::string& proc, const Message& req) {
    bool all = BoolField(req, "include_deleted") || BoolField(req, "include_revoked");
    // Request types name the page limit differently, and a missing field reads as 0, so the sum is
    // whichever one is set. The tokens below are joined the same way, a missing one being empty.
    int max = intField(req, "max_results") + intField(req, "page_size");
    std::string token = BytesField(req, "next_token") + BytesField(req, "page_token");
    Page page;
    // The generic filters come first, and the resource's own condition, if it has one, can only
    // narrow them further.
    auto keep = [&](const Message& rec) {
      return matchesFilters(req, rec) && (!res.keep || res.keep(req, rec));
    };
    grpc::Status st = s->List(keep, all, max, token, &page);
    if (!st.ok()) return Answer(st);
    Record reply = NewReply(proc);
    const FieldDescriptor* items = listField(*reply, s->type());
    for (auto& rec : page.records) {
      // Runs on the page's copies, after filtering, so a filter sees fields that present may
      // clear.
      if (res.present) res.present(req, rec.get());
      reply->GetReflection()->AddMessage(reply.get(), items)->CopyFrom(*rec);
    }
    // The last page has no token, so both fields stay empty; the reply type takes whichever of the
    // two names it has.
    if (!page.nextToken.empty()) {
      setStringField(reply.get(), "next_token", page.nextToken);
      setStringField(reply.get(), "next_page_token", page.nextToken);
    }
    const FieldDescriptor* total = reply->GetDescriptor()->FindFieldByName("total_count");
    if (total != nullptr) reply->GetReflection()->SetInt64(reply.get(), total, page.total);
    return Answer(std::move(reply));
  });
}

// Loads JSON records through Create, so they get the same stamps and default owners as requests
// do. A record that doesn't parse is reported on stderr and skipped, and loading goes on with the
// next.
void SeedRecords(Store& store, const std::vector<nlohmann::json>& records) {
  // Iterates by value because the id is rewritten below, while the caller's records are const.
  for (nlohmann::json j : records) {
    const std::string& idField = store.idField();
    if (j.contains(idField) && j[idField].is_string()) {
      // Protobuf's JSON form expects bytes as base64, so an id written as a UUID string is
      // converted first. Text that isn't a UUID is left for the parser to read as it stands.
      if (auto id = base::uuidStringToBytes(j[idField].get<std::string>())) {
        j[idField] = base::Base64Encode(*id);
      }
    }
    const Message* proto =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(store.type());
    std::unique_ptr<Message> msg(proto->New());
    auto st = google::protobuf::util::JsonStringToMessage(j.dump(), msg.get());
    if (!st.ok()) {
      std::fprintf(stderr, "velmora-standin: seed record skipped: %s\n",
                   std::string(st.message()).c_str());
      continue;
    }
    (void)store.Create(*msg, idField);
  }
}

}  // namespace velmora::standin
