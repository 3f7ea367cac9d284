// velmora.v1.ServiceIdentityService: service identities; deleting one leaves a
// tombstone that only requests with include_deleted see.
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::standin {

// Both handlers and store outlive this call: the store is a function-local static, so the lambdas
// reach it without a capture.
void RegisterServiceIdentityService(Registry& registry, const ServiceOptions&) {
  // Naming a removal field makes Remove stamp deleted_at and keep the record instead of erasing
  // it.
  static auto identities = Store::For<v1::ServiceIdentity>("service_identity_id", "deleted_at");
  Resource res = Standard("ServiceIdentityService", "ServiceIdentity", "service_identity_id");
  // Standard only appends an "s", which would give "ListServiceIdentitys".
  res.list = "ListServiceIdentities";
  AddResource(registry, *identities, res);

  AddUnary<v1::TransferServiceIdentityOwnershipRequest>(
      registry, "ServiceIdentityService", "TransferServiceIdentityOwnership",
      [](const auto& proc, const auto& req) {
        // Modify answers NOT_FOUND for a deleted identity, so a tombstone can't change owner.
        return Wrap(proc, identities->Modify(req.service_identity_id(), [&](Message* r) {
          static_cast<v1::ServiceIdentity*>(r)->set_owner_principal_id(
              req.new_owner_principal_id());
          return grpc::Status::OK;
        }));
      });
}

}  // namespace velmora::standin
