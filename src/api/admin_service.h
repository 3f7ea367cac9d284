// The stub of velmora.v1.AdminService: drain, job purges, the instance and retrieve-log policies.
#pragma once

#include <memory>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/admin.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec adminServiceDrainSpec;
extern MethodSpec adminServicePurgeBackgroundJobsSpec;
extern MethodSpec adminServiceGetInstanceSpec;
extern MethodSpec adminServiceTransferInstanceOwnershipSpec;
extern MethodSpec adminServiceCreateRetrieveMemoryLogPolicySpec;
extern MethodSpec adminServiceGetRetrieveMemoryLogPolicySpec;
extern MethodSpec adminServiceListRetrieveMemoryLogPoliciesSpec;
extern MethodSpec adminServiceDeleteRetrieveMemoryLogPolicySpec;

class AdminServiceClient {
 public:
  virtual ~AdminServiceClient() = default;
  virtual Result<std::unique_ptr<v1::DrainResponse>> Drain(const net::Context& ctx,
                                                           const v1::DrainRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::PurgeBackgroundJobsResponse>> PurgeBackgroundJobs(
      const net::Context& ctx, const v1::PurgeBackgroundJobsRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::GetInstanceResponse>> GetInstance(
      const net::Context& ctx, const v1::GetInstanceRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::TransferInstanceOwnershipResponse>> TransferInstanceOwnership(
      const net::Context& ctx, const v1::TransferInstanceOwnershipRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::CreateRetrieveMemoryLogPolicyResponse>>
  CreateRetrieveMemoryLogPolicy(const net::Context& ctx,
                                const v1::CreateRetrieveMemoryLogPolicyRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::GetRetrieveMemoryLogPolicyResponse>>
  GetRetrieveMemoryLogPolicy(const net::Context& ctx,
                             const v1::GetRetrieveMemoryLogPolicyRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListRetrieveMemoryLogPoliciesResponse>>
  ListRetrieveMemoryLogPolicies(const net::Context& ctx,
                                const v1::ListRetrieveMemoryLogPoliciesRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::DeleteRetrieveMemoryLogPolicyResponse>>
  DeleteRetrieveMemoryLogPolicy(const net::Context& ctx,
                                const v1::DeleteRetrieveMemoryLogPolicyRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<AdminServiceClient> NewAdminServiceClient(net::RPCClient client);

}  // namespace velmora::api
