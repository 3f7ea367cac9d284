// The stand-in's in-memory records, one Store per kind of resource, and the
// generic handlers that serve the usual create/get/list/update/delete RPCs of
// a service from a Store by reflection over the request and reply types:
//
//   - create copies every request field that the record has under the same
//     name and type, takes the identifier from the request when the client
//     chose one (ALREADY_EXISTS when taken) and stamps the audit fields;
//   - get answers NOT_FOUND for missing records and for removed ones (a
//     tombstone or a revoked record) unless the request sets include_deleted
//     or include_revoked;
//   - list keeps records whose labels hold every label selector and whose
//     same-named fields equal the filters the request sets, in creation order,
//     paged with max_results/next_token (or page_size/page_token), the token
//     being the offset of the next page;
//   - update changes the fields the request carries, with replace_labels or
//     merge_labels for the labels;
//   - delete removes the record, or marks it removed where the kind keeps
//     tombstones.
//
// The stand-in does not check who calls: every change is made by one fixed
// principal, Actor().
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "standin/server.h"

namespace velmora::standin {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using Record = std::unique_ptr<Message>;

// The principal every change is attributed to (16 bytes).
const std::string& Actor();
// A fresh random identifier (16 bytes).
std::string NewID();
// Sets the Timestamp field name of msg to now, when msg has it.
void StampNow(Message* msg, const std::string& field);

struct Outcome {
  grpc::Status status;
  Record record;  // a copy of the stored record when status is OK
};

struct Page {
  std::vector<Record> records;
  std::string nextToken;  // empty on the last page
  int64_t total = 0;      // matching records over all pages
};

class Store {
 public:
  // type: the record type; idField: its identifier field; removedField: the
  // Timestamp field that marks a removed record ("deleted_at", "revoked_at"),
  // or "" for kinds removed for good.
  Store(const Descriptor* type, std::string idField, std::string removedField = "");
  template <typename T>
  static std::unique_ptr<Store> For(std::string idField, std::string removedField = "") {
    return std::make_unique<Store>(T::descriptor(), std::move(idField), std::move(removedField));
  }

  const Descriptor* type() const { return type_; }
  const std::string& idField() const { return idField_; }

  // A new record from the fields of req it shares; the identifier from req's
  // field reqIdField when set. prepare may fill in more and refuse.
  Outcome Create(const Message& req, const std::string& reqIdField,
                 const std::function<grpc::Status(Message*)>& prepare = nullptr);
  Outcome Get(const std::string& id, bool includeRemoved) const;
  // The first record (removed ones excluded) for which match is true.
  Outcome Find(const std::function<bool(const Message&)>& match) const;
  // Records for which keep is true, removed ones only with includeRemoved;
  // maxResults <= 0 means all; token is "" or the nextToken of an earlier page.
  grpc::Status List(const std::function<bool(const Message&)>& keep, bool includeRemoved,
                    int maxResults, const std::string& token, Page* out) const;
  // Runs change on the stored record (removed ones excluded) and stamps
  // updated_at; the outcome carries the changed record.
  Outcome Modify(const std::string& id, const std::function<grpc::Status(Message*)>& change);
  // The partial update that req describes.
  Outcome Update(const Message& req);
  // Removes the record: for good, or as a tombstone stamped with the removal
  // field and its "_by_id" neighbour, to which also adds its own changes.
  Outcome Remove(const std::string& id, const std::function<void(Message*)>& also = nullptr);

 private:
  bool removed(const Message& m) const;
  std::string idOf(const Message& m) const;

  const Descriptor* type_;
  std::string idField_;
  std::string removedField_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, Record> records_;
};

// The RPCs of one resource that the generic handlers serve; a method left
// empty is not registered here.
struct Resource {
  std::string service;  // "SpaceService"
  std::string create, get, list, update, remove;
  std::string reqIdField;  // the identifier field of the create request
  // Optional hooks: fills in a new record from its create request.
  std::function<grpc::Status(const Message& req, Message* record)> prepare;
  // Optional extra filter of list requests.
  std::function<bool(const Message& req, const Message& record)> keep;
  // Optional change of a record before it is sent (hiding credentials).
  std::function<void(const Message& req, Message* record)> present;
};

void AddResource(Registry& registry, Store& store, const Resource& res);

// Stores records given as JSON (the scenario's "seed"); the identifier field
// may be UUID text. Records that do not read are skipped with a note on
// standard error.
void SeedRecords(Store& store, const std::vector<nlohmann::json>& records);

// The usual names: Create<noun>, Get<noun>, List<noun>s, Update<noun> and
// Delete<noun> of service, the create request naming the identifier idField.
Resource Standard(const std::string& service, const std::string& noun, const std::string& idField);
// A present hook that drops "credentials" unless the request sets
// include_credentials.
void HideCredentialsUnlessAsked(const Message& req, Message* record);

// Registers a hand-written unary handler with its request type.
template <typename Req>
void AddUnary(Registry& registry, const std::string& service, const std::string& method,
              std::function<Reply(const std::string& procedure, const Req& req)> fn) {
  std::string procedure = "/velmora.v1." + service + "/" + method;
  registry.Add(procedure, [procedure, fn](const Call&, const Requests& reqs) {
    const Req* req = reqs.empty() ? nullptr : dynamic_cast<const Req*>(reqs[0].get());
    if (req == nullptr) {
      Reply bad;
      bad.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request");
      return bad;
    }
    return fn(procedure, *req);
  });
}

// Helpers for hand-written handlers.
std::string Procedure(const std::string& service, const std::string& method);
// A reply with the single message msg, or with the status alone.
Reply Answer(Record msg);
Reply Answer(const grpc::Status& status);
// The reply of procedure holding record: the record itself when that is the
// reply type, else placed in the reply's field of the record's type.
Reply Wrap(const std::string& procedure, const Outcome& out);
// Reads a bytes, string or bool field of a request by name ("" / false when
// the request has no such field).
std::string BytesField(const Message& msg, const std::string& field);
bool BoolField(const Message& msg, const std::string& field);
// Copies into dst every field of src that dst has under the same name and
// type and that src sets.
void CopySharedFields(const Message& src, Message* dst, const std::string& skip = "");

// API keys, kept by ApiKeyService and issued by UserService too
// (api_key_service.cpp).
Store& ApiKeys();
// A new raw key: "vx_" and the lower-case unpadded base32 of 16 random bytes.
std::string NewRawApiKey();
// Creates an API key record from a CreateApiKeyRequest; *raw receives the raw
// key (rawKey when given, else a new one).
Outcome IssueApiKey(const Message& createApiKeyRequest, std::string* raw,
                    const std::string& rawKey = "");

}  // namespace velmora::standin
