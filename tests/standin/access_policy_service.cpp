// velmora.v1.AccessPolicyService: authorization grants and role assignments;
// revoking keeps the record, which reads and lists then return only with
// include_revoked. The stand-in allows every checked operation.
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/access_policy.pb.h"

namespace velmora::standin {
namespace {

// Records attached to the listed resource; an unset resource lists all.
bool attachedTo(const v1::AccessPolicyTarget& want, const v1::AccessPolicyTarget& have) {
  return want.target_case() == v1::AccessPolicyTarget::TARGET_NOT_SET ||
         want.SerializeAsString() == have.SerializeAsString();
}

// The revoke RPC of a store whose records carry revoked_at and revoked_by_id.
void addRevoke(Registry& registry, Store& store, const std::string& method) {
  std::string procedure = Procedure("AccessPolicyService", method);
  Store* s = &store;
  registry.Add(procedure, [s, procedure](const Call&, const Requests& reqs) {
    if (reqs.empty()) return Answer(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
    return Wrap(procedure, s->Remove(BytesField(*reqs[0], s->idField())));
  });
}

}  // namespace

void RegisterAccessPolicyService(Registry& registry, const ServiceOptions&) {
  static auto grants = Store::For<v1::AuthorizationGrant>("grant_id", "revoked_at");
  static auto roles = Store::For<v1::RoleAssignment>("role_assignment_id", "revoked_at");

  Resource grant{.service = "AccessPolicyService",
                 .create = "CreateAuthorizationGrant",
                 .get = "GetAuthorizationGrant",
                 .list = "ListAuthorizationGrants",
                 .reqIdField = "grant_id"};
  grant.keep = [](const Message& req, const Message& rec) {
    return attachedTo(
        static_cast<const v1::ListAuthorizationGrantsRequest&>(req).assigned_resource(),
        static_cast<const v1::AuthorizationGrant&>(rec).rule().assigned_resource());
  };
  AddResource(registry, *grants, grant);
  addRevoke(registry, *grants, "RevokeAuthorizationGrant");

  Resource role{.service = "AccessPolicyService",
                .create = "AssignRole",
                .get = "GetRoleAssignment",
                .list = "ListRoleAssignments",
                .reqIdField = "role_assignment_id"};
  AddResource(registry, *roles, role);
  addRevoke(registry, *roles, "RevokeRoleAssignment");

  AddUnary<v1::CheckAuthorizationsRequest>(
      registry, "AccessPolicyService", "CheckAuthorizations", [](const auto&, const auto& req) {
        auto resp = std::make_unique<v1::CheckAuthorizationsResponse>();
        for (int i = 0; i < req.checks_size(); ++i) resp->add_results()->set_allowed(true);
        return Answer(std::move(resp));
      });
}

}  // namespace velmora::standin
