/*
 * Turns typed calls on the access policy service into unary RPCs. A caller gets the client from
 * the factory at the bottom as a pointer to the interface, and each override hands its context and
 * request to CallUnary together with the spec that names the remote method. The Result from
 * CallUnary goes back untouched, so errors are neither handled nor retried at this level. The
 * specs are shared by all clients, while each client object holds its own RPCClient value.
 */
#include "api/access_policy_service.h"

namespace velmora::api {

// The strings give the proto file, the service and the method, in that order. The spec sits
// outside the unnamed namespace, so other translation units can refer to it as well.
MethodSpec accessPolicyServiceCheckAuthorizationsSpec{"velmora/v1/access_policy.proto",
                                                      "AccessPolicyService", "CheckAuthorizations"};
MethodSpec accessPolicyServiceCreateAuthorizationGrantSpec{
    "velmora/v1/access_policy.proto", "AccessPolicyService", "CreateAuthorizationGrant"};
MethodSpec accessPolicyServiceGetAuthorizationGrantSpec{
    "velmora/v1/access_policy.proto", "AccessPolicyService", "GetAuthorizationGrant"};
MethodSpec accessPolicyServiceListAuthorizationGrantsSpec{
    "velmora/v1/access_policy.proto", "AccessPolicyService", "ListAuthorizationGrants"};
MethodSpec accessPolicyServiceRevokeAuthorizationGrantSpec{
    "velmora/v1/access_policy.proto", "AccessPolicyService", "RevokeAuthorizationGrant"};
MethodSpec accessPolicyServiceAssignRoleSpec{"velmora/v1/access_policy.proto",
                                             "AccessPolicyService", "AssignRole"};
MethodSpec accessPolicyServiceGetRoleAssignmentSpec{"velmora/v1/access_policy.proto",
                                                    "AccessPolicyService", "GetRoleAssignment"};
MethodSpec accessPolicyServiceListRoleAssignmentsSpec{"velmora/v1/access_policy.proto",
                                                      "AccessPolicyService", "ListRoleAssignments"};
MethodSpec accessPolicyServiceRevokeRoleAssignmentSpec{
    "velmora/v1/access_policy.proto", "AccessPolicyService", "RevokeRoleAssignment"};

namespace {

// The name differs from the base class only in the case of its first letter. The unnamed namespace
// keeps the class local, so callers obtain it through NewAccessPolicyServiceClient.
class accessPolicyServiceClient : public AccessPolicyServiceClient {
 public:
  explicit accessPolicyServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::CheckAuthorizationsResponse>> CheckAuthorizations(
      const net::Context& ctx, const v1::CheckAuthorizationsRequest& req) override {
    // All specs share one type, so another method's spec would compile here too; spec, request and
    // response type must be kept in step by hand.
    return CallUnary<v1::CheckAuthorizationsResponse>(
        client_, ctx, accessPolicyServiceCheckAuthorizationsSpec, req);
  }

  Result<std::unique_ptr<v1::AuthorizationGrant>> CreateAuthorizationGrant(
      const net::Context& ctx, const v1::CreateAuthorizationGrantRequest& req) override {
    return CallUnary<v1::AuthorizationGrant>(client_, ctx,
                                             accessPolicyServiceCreateAuthorizationGrantSpec, req);
  }

  Result<std::unique_ptr<v1::AuthorizationGrant>> GetAuthorizationGrant(
      const net::Context& ctx, const v1::GetAuthorizationGrantRequest& req) override {
    return CallUnary<v1::AuthorizationGrant>(client_, ctx,
                                             accessPolicyServiceGetAuthorizationGrantSpec, req);
  }

  Result<std::unique_ptr<v1::ListAuthorizationGrantsResponse>> ListAuthorizationGrants(
      const net::Context& ctx, const v1::ListAuthorizationGrantsRequest& req) override {
    // Makes one call and returns its response message whole, with no loop to fetch further
    // entries.
    return CallUnary<v1::ListAuthorizationGrantsResponse>(
        client_, ctx, accessPolicyServiceListAuthorizationGrantsSpec, req);
  }

  Result<std::unique_ptr<v1::AuthorizationGrant>> RevokeAuthorizationGrant(
      const net::Context& ctx, const v1::RevokeAuthorizationGrantRequest& req) override {
    // Revoking answers with the grant message rather than an empty one, so the template argument
    // is the same as for create and get.
    return CallUnary<v1::AuthorizationGrant>(client_, ctx,
                                             accessPolicyServiceRevokeAuthorizationGrantSpec, req);
  }

  Result<std::unique_ptr<v1::RoleAssignment>> AssignRole(
      const net::Context& ctx, const v1::AssignRoleRequest& req) override {
    return CallUnary<v1::RoleAssignment>(client_, ctx, accessPolicyServiceAssignRoleSpec, req);
  }

  Result<std::unique_ptr<v1::RoleAssignment>> GetRoleAssignment(
      const net::Context& ctx, const v1::GetRoleAssignmentRequest& req) override {
    return CallUnary<v1::RoleAssignment>(client_, ctx, accessPolicyServiceGetRoleAssignmentSpec,
                                         req);
  }

  Result<std::unique_ptr<v1::ListRoleAssignmentsResponse>> ListRoleAssignments(
      const net::Context& ctx, const v1::ListRoleAssignmentsRequest& req) override {
    return CallUnary<v1::ListRoleAssignmentsResponse>(
        client_, ctx, accessPolicyServiceListRoleAssignmentsSpec, req);
  }

  Result<std::unique_ptr<v1::RoleAssignment>> RevokeRoleAssignment(
      const net::Context& ctx, const v1::RevokeRoleAssignmentRequest& req) override {
    // As with grants, the revoked assignment itself is the response type.
    return CallUnary<v1::RoleAssignment>(client_, ctx, accessPolicyServiceRevokeRoleAssignmentSpec,
                                         req);
  }

 private:
  // Set once in the constructor and passed to every call; the class adds no locking around it.
  net::RPCClient client_;
};

}  // namespace

// Takes the RPCClient by value and moves it on, so a caller that no longer needs its own can move
// it in.
std::unique_ptr<AccessPolicyServiceClient> NewAccessPolicyServiceClient(net::RPCClient client) {
  return std::make_unique<accessPolicyServiceClient>(std::move(client));
}

}  // namespace velmora::api
