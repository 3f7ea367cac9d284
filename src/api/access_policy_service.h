// The stub of velmora.v1.AccessPolicyService: authorization checks, grants and role assignments.
#pragma once

#include <memory>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/access_policy.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec accessPolicyServiceCheckAuthorizationsSpec;
extern MethodSpec accessPolicyServiceCreateAuthorizationGrantSpec;
extern MethodSpec accessPolicyServiceGetAuthorizationGrantSpec;
extern MethodSpec accessPolicyServiceListAuthorizationGrantsSpec;
extern MethodSpec accessPolicyServiceRevokeAuthorizationGrantSpec;
extern MethodSpec accessPolicyServiceAssignRoleSpec;
extern MethodSpec accessPolicyServiceGetRoleAssignmentSpec;
extern MethodSpec accessPolicyServiceListRoleAssignmentsSpec;
extern MethodSpec accessPolicyServiceRevokeRoleAssignmentSpec;

class AccessPolicyServiceClient {
 public:
  virtual ~AccessPolicyServiceClient() = default;
  virtual Result<std::unique_ptr<v1::CheckAuthorizationsResponse>> CheckAuthorizations(
      const net::Context& ctx, const v1::CheckAuthorizationsRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::AuthorizationGrant>> CreateAuthorizationGrant(
      const net::Context& ctx, const v1::CreateAuthorizationGrantRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::AuthorizationGrant>> GetAuthorizationGrant(
      const net::Context& ctx, const v1::GetAuthorizationGrantRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListAuthorizationGrantsResponse>> ListAuthorizationGrants(
      const net::Context& ctx, const v1::ListAuthorizationGrantsRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::AuthorizationGrant>> RevokeAuthorizationGrant(
      const net::Context& ctx, const v1::RevokeAuthorizationGrantRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::RoleAssignment>> AssignRole(
      const net::Context& ctx, const v1::AssignRoleRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::RoleAssignment>> GetRoleAssignment(
      const net::Context& ctx, const v1::GetRoleAssignmentRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListRoleAssignmentsResponse>> ListRoleAssignments(
      const net::Context& ctx, const v1::ListRoleAssignmentsRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::RoleAssignment>> RevokeRoleAssignment(
      const net::Context& ctx, const v1::RevokeRoleAssignmentRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<AccessPolicyServiceClient> NewAccessPolicyServiceClient(net::RPCClient client);

}  // namespace velmora::api
