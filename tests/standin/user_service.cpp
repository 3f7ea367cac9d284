// velmora.v1.UserService: users (deleted ones stay as tombstones), their
// enrollments, and the one-time initialisation that creates the root user
// and its API key.
#include <google/protobuf/message.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/apikey.pb.h"
#include "velmora/v1/user.pb.h"

namespace velmora::standin {
namespace {

using google::protobuf::util::TimeUtil;

// Built on first use and shared by all handlers. With "deleted_at" as removal field, a deleted
// user stays in the store but is skipped by Find and by Get without includeRemoved.
Store& users() {
  static auto store = Store::For<v1::User>("user_id", "deleted_at");
  return *store;
}

// No removal field here: a revoked or consumed enrollment remains an ordinary record that Get and
// List still return, so the handlers must look at its status.
Store& enrollments() {
  static auto store = Store::For<v1::UserEnrollment>("enrollment_id");
  return *store;
}

// Guards the two token maps below. It is taken only for short lookups and inserts, never across a
// store call.
std::mutex tokenMu;
// From the full enrollment token to the enrollment's identifier. The record itself keeps just a
// prefix of the token, so this map is the only way from a presented token to its record.
std::map<std::string, std::string> enrollmentByToken;
// The client key of each completed credential, to tell an exact retry.
std::map<std::string, std::string> completedKeyByToken;

// The newline keeps the pairs apart: "ab" with "c" and "a" with "bc" would otherwise hash the same
// text. std::hash need only be stable within one run, which suffices for maps held in memory.
std::string tupleDigest(const std::string& id, const std::string& raw) {
  return std::to_string(std::hash<std::string>{}(id + "\n" + raw));
}
// Read and written only by InitializeSystem, under that handler's own mutex.
bool initialized = false;

// Valid only for an outcome whose status is OK, since it dereferences the record, and only as long
// as that outcome lives.
const v1::UserEnrollment& asEnrollment(const Outcome& o) {
  return static_cast<const v1::UserEnrollment&>(*o.record);
}

// Email and username are unique among live users.
grpc::Status checkUnique(const std::string& userID, const std::string& email,
                         const std::string* username) {
  // Find skips deleted users, so their email and username can be taken again. The user's own
  // identifier is excluded, and a null username leaves only the email to compare.
  Outcome same = users().Find([&](const Message& m) {
    const auto& u = static_cast<const v1::User&>(m);
    return u.user_id() != userID &&
           (u.email() == email || (username != nullptr && u.username() == *username));
  });
  if (same.status.ok()) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                        "a user with that email or username exists");
  }
  return grpc::Status::OK;
}

void registerUsers(Registry& registry) {
  Resource res = Standard("UserService", "User", "user_id");
  // An empty name keeps the generic handler from being registered; the hand-written GetUser below
  // takes its place because it also selects by email, by username or by caller.
  res.get.clear();
  res.prepare = [](const Message&, Message* r) {
    const auto& u = static_cast<const v1::User&>(*r);
    return checkUnique(u.user_id(), u.email(), u.has_username() ? &u.username() : nullptr);
  };
  AddResource(registry, users(), res);

  AddUnary<v1::GetUserRequest>(
      registry, "UserService", "GetUser", [](const auto& proc, const auto& req) {
        switch (req.selector_case()) {
          // Lookups by email and username go through Find, which leaves out deleted users, so
          // include_deleted counts only for the lookup by identifier.
          case v1::GetUserRequest::kEmail:
            return Wrap(proc, users().Find([&](const Message& m) {
              return static_cast<const v1::User&>(m).email() == req.email();
            }));
          case v1::GetUserRequest::kUsername:
            return Wrap(proc, users().Find([&](const Message& m) {
              return static_cast<const v1::User&>(m).username() == req.username();
            }));
          case v1::GetUserRequest::kUserId:
            return Wrap(proc, users().Get(req.user_id(), req.include_deleted()));
          // With no selector set, the caller is the fixed principal. Its user record exists once
          // InitializeSystem, or a create with that identifier, has made it.
          default:  // the caller
            return Wrap(proc, users().Get(Actor(), false));
        }
      });

  AddUnary<v1::InitializeSystemRequest>(
      registry, "UserService", "InitializeSystem", [](const auto&, const auto&) {
        // Held for the whole handler, so two simultaneous calls cannot both find the system
        // uninitialized and both try to create the root user.
        static std::mutex mu;
        std::lock_guard lock(mu);
        auto resp = std::make_unique<v1::InitializeSystemResponse>();
        if (initialized) {
          resp->set_already_initialized(true);
          resp->set_message("System is already initialized");
          return Answer(std::move(resp));
        }
        v1::CreateUserRequest root;
        // The root user gets the identifier of the fixed principal, which is what lets GetUser
        // without a selector find it.
        root.set_user_id(Actor());
        root.set_email("root@localhost");
        root.set_username("root");
        root.set_display_name("Root");
        Outcome user = users().Create(root, "user_id");
        if (!user.status.ok()) return Answer(user.status);
        v1::CreateApiKeyRequest keyReq;
        keyReq.set_subject_principal_id(Actor());
        (*keyReq.mutable_labels())["purpose"] = "root";
        std::string raw;
        Outcome key = IssueApiKey(keyReq, &raw);
        if (!key.status.ok()) return Answer(key.status);
        // Set only after both the user and the key exist, so a call that failed on the way is not
        // reported later as a finished initialization.
        initialized = true;
        resp->set_message("System initialized successfully");
        // The raw key is handed out in this reply only; later calls take the early return above
        // and carry no key.
        resp->set_root_api_key(raw);
        resp->set_user_id(Actor());
        return Answer(std::move(resp));
      });
}

void registerEnrollments(Registry& registry) {
  // Only the list RPC is generic. The other names stay empty and are therefore not registered; the
  // handlers below serve create, get, revoke and complete.
  AddResource(registry, enrollments(),
              Resource{.service = "UserService", .list = "ListUserEnrollments"});

  AddUnary<v1::CreateUserEnrollmentRequest>(
      registry, "UserService", "CreateUserEnrollment", [](const auto&, const auto& req) {
        // A deleted user counts as missing here and cannot be enrolled.
        Outcome user = users().Get(req.user_id(), false);
        if (!user.status.ok()) return Answer(user.status);
        // A limit of 0 and an empty token fetch all pending enrollments of the user as one page.
        Page open;
        (void)enrollments().List(
            [&](const Message& m) {
              const auto& e = static_cast<const v1::UserEnrollment&>(m);
              return e.user_id() == req.user_id() &&
                     e.status() == v1::USER_ENROLLMENT_STATUS_PENDING;
            },
            false, 0, "", &open);
        // An open enrollment blocks a new one unless the request asks for rotation, in which case
        // the loop below revokes each open one first.
        if (!open.records.empty() && !req.rotate_existing()) {
          return Answer(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                     "the user has an open enrollment"));
        }
        // The page holds copies, so the change has to go back to the stored record through Modify,
        // by identifier.
        for (const auto& old : open.records) {
          enrollments().Modify(static_cast<const v1::UserEnrollment&>(*old).enrollment_id(),
                               [](Message* r) {
                                 auto* e = static_cast<v1::UserEnrollment*>(r);
                                 e->set_status(v1::USER_ENROLLMENT_STATUS_REVOKED);
                                 StampNow(e, "revoked_at");
                                 e->set_revoked_by_id(Actor());
                                 return grpc::Status::OK;
                               });
        }
        // Swaps the "vx_" prefix of a raw key for "vxe_". With 26 base32 characters for 16 bytes
        // the token is 30 long, and the 12 characters stored below as prefix are "vxe_" and the
        // first 8 of them.
        std::string token = "vxe_" + NewRawApiKey().substr(3);
        // The hook runs inside Create and computes the expiry from created_at, so it relies on
        // Create having stamped that field before calling it.
        Outcome made = enrollments().Create(req, "enrollment_id", [&](Message* r) {
          auto* e = static_cast<v1::UserEnrollment*>(r);
          e->set_status(v1::USER_ENROLLMENT_STATUS_PENDING);
          e->set_credential_prefix(token.substr(0, 12));
          *e->mutable_expires_at() = e->created_at() + TimeUtil::HoursToDuration(24);
          return grpc::Status::OK;
        });
        if (!made.status.ok()) return Answer(made.status);
        {
          // The token becomes usable only after its record has been stored, so a failed Create
          // leaves no entry behind.
          std::lock_guard lock(tokenMu);
          enrollmentByToken[token] = asEnrollment(made).enrollment_id();
        }
        auto resp = std::make_unique<v1::CreateUserEnrollmentResponse>();
        resp->mutable_enrollment()->CopyFrom(*made.record);
        resp->set_enrollment_token(token);
        return Answer(std::move(resp));
      });

  AddUnary<v1::GetUserEnrollmentRequest>(
      registry, "UserService", "GetUserEnrollment", [](const auto& proc, const auto& req) {
        Outcome e = enrollments().Get(req.enrollment_id(), false);
        // The status is tested first because a failed outcome has no record to read. Another
        // user's enrollment is answered as if it did not exist.
        if (e.status.ok() && asEnrollment(e).user_id() != req.user_id()) {
          return Answer(grpc::Status(grpc::StatusCode::NOT_FOUND, "enrollment not found"));
        }
        return Wrap(proc, e);
      });

  AddUnary<v1::RevokeUserEnrollmentRequest>(
      registry, "UserService", "RevokeUserEnrollment", [](const auto& proc, const auto& req) {
        // Both checks run inside the change, on the stored record itself, and return before any
        // field is written. A second revocation is refused too, since the status is no longer
        // pending.
        return Wrap(proc, enrollments().Modify(req.enrollment_id(), [&](Message* r) {
          auto* e = static_cast<v1::UserEnrollment*>(r);
          if (e->user_id() != req.user_id()) {
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "enrollment not found");
          }
          if (e->status() != v1::USER_ENROLLMENT_STATUS_PENDING) {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "enrollment is not open");
          }
          e->set_status(v1::USER_ENROLLMENT_STATUS_REVOKED);
          StampNow(e, "revoked_at");
          e->set_revoked_by_id(Actor());
          return grpc::Status::OK;
        }));
      });

  AddUnary<v1::CompleteUserEnrollmentRequest>(
      registry, "UserService", "CompleteUserEnrollment", [](const auto&, const auto& req) {
        // One completion at a time, as the server commits them.
        static std::mutex completeMu;
        // Covers the status check, the issuing of the key and the marking as consumed. Without it
        // two calls with the same token could both see a pending enrollment and both get a key. It
        // is always taken before tokenMu, never the other way round.
        std::lock_guard completing(completeMu);
        std::string id;
        {
          std::lock_guard lock(tokenMu);
          auto it = enrollmentByToken.find(req.enrollment_token());
          if (it != enrollmentByToken.end()) id = it->second;
        }
        Outcome e = enrollments().Get(id, false);
        // Whatever made the lookup fail, the caller gets the one answer for a bad token rather
        // than the store's own status.
        if (!e.status.ok()) {
          return Answer(
              grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid enrollment token"));
        }
        auto resp = std::make_unique<v1::CompleteUserEnrollmentResponse>();
        // Refers to the copy held by e, so it keeps the state read here even after Modify changes
        // the stored record.
        const v1::UserEnrollment& enrollment = asEnrollment(e);
        if (enrollment.status() == v1::USER_ENROLLMENT_STATUS_CONSUMED) {
          // Only the exact retry of the committed completion (same client key) is
          // answered again; anything else is a second use of a one-time credential.
          std::string committed;
          {
            std::lock_guard lock(tokenMu);
            // Indexing yields an empty digest when the completion did not record one, and the test
            // below treats an empty digest as no match.
            committed = completedKeyByToken[req.enrollment_token()];
          }
          if (!req.has_api_key_id() || committed.empty() ||
              committed != tupleDigest(req.api_key_id(), req.raw_api_key())) {
            return Answer(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                       "enrollment was already completed"));
          }
          // The key may have been removed since. The retry is then still answered as already
          // completed, only without a key in the reply.
          Outcome key = ApiKeys().Get(enrollment.consumed_api_key_id(), false);
          if (key.status.ok()) resp->mutable_api_key()->CopyFrom(*key.record);
          resp->set_already_completed(true);
          return Answer(std::move(resp));
        }
        if (enrollment.status() != v1::USER_ENROLLMENT_STATUS_PENDING) {
          return Answer(
              grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "enrollment is not open"));
        }
        v1::CreateApiKeyRequest keyReq;
        keyReq.set_subject_principal_id(enrollment.user_id());
        if (req.has_api_key_id()) keyReq.set_api_key_id(req.api_key_id());
        std::string raw;
        // Without a client key the third argument is empty, and a new raw key is generated into
        // raw.
        Outcome key = IssueApiKey(keyReq, &raw, req.raw_api_key());
        // Returning before the enrollment is touched leaves it pending, so the same token can be
        // tried again.
        if (!key.status.ok()) return Answer(key.status);
        enrollments().Modify(id, [&](Message* r) {
          auto* done = static_cast<v1::UserEnrollment*>(r);
          done->set_status(v1::USER_ENROLLMENT_STATUS_CONSUMED);
          // Recording the key's identifier is what lets a later retry find the key again.
          done->set_consumed_api_key_id(static_cast<const v1::ApiKey&>(*key.record).api_key_id());
          StampNow(done, "consumed_at");
          return grpc::Status::OK;
        });
        // Only a client that chose both the identifier and the raw key can prove an exact retry.
        // Otherwise nothing is remembered and a repeated call is refused.
        if (req.has_api_key_id() && req.has_raw_api_key()) {
          std::lock_guard lock(tokenMu);
          completedKeyByToken[req.enrollment_token()] =
              tupleDigest(req.api_key_id(), req.raw_api_key());
        }
        resp->mutable_api_key()->CopyFrom(*key.record);
        // A raw key generated here is returned because the client has no other way to learn it;
        // one that the client sent is not echoed.
        if (!req.has_raw_api_key()) resp->set_raw_api_key(raw);
        return Answer(std::move(resp));
      });
}

}  // namespace

void RegisterUserService(Registry& registry, const ServiceOptions&) {
  registerUsers(registry);
  registerEnrollments(registry);
}

}  // namespace velmora::standin
