// velmora.v1.AdminService: the drain state, the server instance, background
// job purges (the stand-in runs no jobs, so nothing is purged) and
// retrieve-log policies (immutable; deleting one leaves a tombstone).
#include <google/protobuf/message.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <mutex>
#include <utility>

#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/admin.pb.h"

namespace velmora::standin {
namespace {

using google::protobuf::util::TimeUtil;

// Active now: active_from not after now (unset: always) and active_until
// after now (unset: never ends).
bool activeNow(const v1::RetrieveMemoryLogPolicy& p) {
  // Read once so that both bounds are judged against the same instant. A policy whose active_from
  // equals now is active; one whose active_until equals now has ended.
  auto now = TimeUtil::GetCurrentTime();
  return (!p.has_active_from() || p.active_from() <= now) &&
         (!p.has_active_until() || p.active_until() > now);
}

void registerPolicies(Registry& registry) {
  // Static so that the delete handler, which lives on after this function returns, can use it
  // without capturing it.
  static auto policies = Store::For<v1::RetrieveMemoryLogPolicy>("policy_id", "deleted_at");
  Resource res{.service = "AdminService",
               .create = "CreateRetrieveMemoryLogPolicy",
               .get = "GetRetrieveMemoryLogPolicy",
               .list = "ListRetrieveMemoryLogPolicies",
               .reqIdField = "policy_id"};
  // The flag depends on the clock and can change with no write to the record, so it is worked out
  // for the reply. The deletion test comes first because a tombstone may still lie inside its
  // active window.
  res.present = [](const Message&, Message* r) {
    auto* p = static_cast<v1::RetrieveMemoryLogPolicy*>(r);
    p->set_currently_active(!p->has_deleted_at() && activeNow(*p));
  };
  AddResource(registry, *policies, res);

  AddUnary<v1::DeleteRetrieveMemoryLogPolicyRequest>(
      registry, "AdminService", "DeleteRetrieveMemoryLogPolicy",
      [](const auto& proc, const auto& req) {
        // The callback edits the record as part of its removal. The reason is copied if one was
        // sent and otherwise stays unset, and the flag is cleared whatever the active window says.
        return Wrap(proc, policies->Remove(req.policy_id(), [&](Message* r) {
          auto* p = static_cast<v1::RetrieveMemoryLogPolicy*>(r);
          if (req.has_reason()) p->set_delete_reason(req.reason());
          p->set_currently_active(false);
        }));
      });
}

// Guards both the state below and the instance record in RegisterAdminService. It is not
// recursive, so code that holds it must not call Draining().
std::mutex mu;
v1::LifecycleState state = v1::LIFECYCLE_STATE_READY;

}  // namespace

// True for DRAINING and QUIESCED alike, since it tests for anything but READY.
bool Draining() {
  std::lock_guard lock(mu);
  return state != v1::LIFECYCLE_STATE_READY;
}

void RegisterAdminService(Registry& registry, const ServiceOptions&) {
  // Filled in once, at the first registration. Later registrations keep the same ID and any owner
  // set by a transfer.
  static v1::VelmoraInstance instance = [] {
    v1::VelmoraInstance i;
    i.set_instance_id(NewID());
    i.set_owner_id(Actor());
    StampNow(&i, "created_at");
    StampNow(&i, "updated_at");
    i.set_created_by_id(Actor());
    i.set_updated_by_id(Actor());
    return i;
  }();

  AddUnary<v1::DrainRequest>(registry, "AdminService", "Drain", [](const auto&, const auto& req) {
    std::lock_guard lock(mu);
    // The state changes at once, with no waiting even for wait_for_quiesce. The last call wins: a
    // Drain without the flag after one with it moves QUIESCED back to DRAINING.
    state = req.wait_for_quiesce() ? v1::LIFECYCLE_STATE_QUIESCED : v1::LIFECYCLE_STATE_DRAINING;
    auto resp = std::make_unique<v1::DrainResponse>();
    resp->set_state(state);
    resp->set_quiesced(state == v1::LIFECYCLE_STATE_QUIESCED);
    resp->set_message(req.wait_for_quiesce() ? "server drained and quiesced" : "server draining");
    return Answer(std::move(resp));
  });
  AddUnary<v1::PurgeBackgroundJobsRequest>(
      registry, "AdminService", "PurgeBackgroundJobs", [](const auto&, const auto& req) {
        auto resp = std::make_unique<v1::PurgeBackgroundJobsResponse>();
        // Echoing the flag is all there is to do, so a dry run and a real one differ in nothing
        // else.
        resp->set_dry_run(req.dry_run());
        return Answer(std::move(resp));
      });
  AddUnary<v1::GetInstanceRequest>(registry, "AdminService", "GetInstance",
                                   [](const auto&, const auto&) {
                                     // Held while the record is copied into the reply, so that a
                                     // transfer running at the same time cannot be seen half done.
                                     std::lock_guard lock(mu);
                                     auto resp = std::make_unique<v1::GetInstanceResponse>();
                                     *resp->mutable_instance() = instance;
                                     return Answer(std::move(resp));
                                   });
  AddUnary<v1::TransferInstanceOwnershipRequest>(
      registry, "AdminService", "TransferInstanceOwnership", [](const auto&, const auto& req) {
        std::lock_guard lock(mu);
        // Checked before anything is written, so a refused transfer leaves both the owner and
        // updated_at as they were.
        if (req.new_owner_id().size() != 16) {
          return Answer(
              grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "new_owner_id must be 16 bytes"));
        }
        instance.set_owner_id(req.new_owner_id());
        StampNow(&instance, "updated_at");
        auto resp = std::make_unique<v1::TransferInstanceOwnershipResponse>();
        *resp->mutable_instance() = instance;
        return Answer(std::move(resp));
      });
  registerPolicies(registry);
}

}  // namespace velmora::standin
