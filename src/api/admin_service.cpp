/*
 * Client side of the admin service: draining, purging background jobs, the instance and its
 * ownership, and the policies for retrieve-memory logs. NewAdminServiceClient wraps an RPCClient
 * in the local class and returns it as the interface. From there a method call becomes one
 * CallUnary, which receives the stored client, the caller's context, the matching spec and the
 * request. No method depends on an earlier one having run, since the object keeps no state between
 * calls besides the RPCClient.
 */
#include "api/admin_service.h"

namespace velmora::api {

// Proto file, service and method name. The last string has to match the rpc's name in the proto,
// not the name of the C++ variable.
MethodSpec adminServiceDrainSpec{"velmora/v1/admin.proto", "AdminService", "Drain"};
MethodSpec adminServicePurgeBackgroundJobsSpec{"velmora/v1/admin.proto", "AdminService",
                                               "PurgeBackgroundJobs"};
MethodSpec adminServiceGetInstanceSpec{"velmora/v1/admin.proto", "AdminService", "GetInstance"};
MethodSpec adminServiceTransferInstanceOwnershipSpec{"velmora/v1/admin.proto", "AdminService",
                                                     "TransferInstanceOwnership"};
MethodSpec adminServiceCreateRetrieveMemoryLogPolicySpec{"velmora/v1/admin.proto", "AdminService",
                                                         "CreateRetrieveMemoryLogPolicy"};
MethodSpec adminServiceGetRetrieveMemoryLogPolicySpec{"velmora/v1/admin.proto", "AdminService",
                                                      "GetRetrieveMemoryLogPolicy"};
MethodSpec adminServiceListRetrieveMemoryLogPoliciesSpec{"velmora/v1/admin.proto", "AdminService",
                                                         "ListRetrieveMemoryLogPolicies"};
MethodSpec adminServiceDeleteRetrieveMemoryLogPolicySpec{"velmora/v1/admin.proto", "AdminService",
                                                         "DeleteRetrieveMemoryLogPolicy"};

namespace {

// Each override must keep the exact signature of the base interface; a changed request or response
// type fails to compile here because of the override keyword.
class adminServiceClient : public AdminServiceClient {
 public:
  explicit adminServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::DrainResponse>> Drain(const net::Context& ctx,
                                                   const v1::DrainRequest& req) override {
    // The template argument cannot be deduced from the request, so it is spelled out and must be
    // the type inside the returned unique_ptr.
    return CallUnary<v1::DrainResponse>(client_, ctx, adminServiceDrainSpec, req);
  }

  Result<std::unique_ptr<v1::PurgeBackgroundJobsResponse>> PurgeBackgroundJobs(
      const net::Context& ctx, const v1::PurgeBackgroundJobsRequest& req) override {
    return CallUnary<v1::PurgeBackgroundJobsResponse>(client_, ctx,
                                                      adminServicePurgeBackgroundJobsSpec, req);
  }

  Result<std::unique_ptr<v1::GetInstanceResponse>> GetInstance(
      const net::Context& ctx, const v1::GetInstanceRequest& req) override {
    return CallUnary<v1::GetInstanceResponse>(client_, ctx, adminServiceGetInstanceSpec, req);
  }

  Result<std::unique_ptr<v1::TransferInstanceOwnershipResponse>> TransferInstanceOwnership(
      const net::Context& ctx, const v1::TransferInstanceOwnershipRequest& req) override {
    // Sends the request as given; no check or confirmation happens on this side before ownership
    // is transferred.
    return CallUnary<v1::TransferInstanceOwnershipResponse>(
        client_, ctx, adminServiceTransferInstanceOwnershipSpec, req);
  }

  Result<std::unique_ptr<v1::CreateRetrieveMemoryLogPolicyResponse>> CreateRetrieveMemoryLogPolicy(
      const net::Context& ctx, const v1::CreateRetrieveMemoryLogPolicyRequest& req) override {
    // The policy methods each have a response message of their own, so create does not return a
    // bare policy message.
    return CallUnary<v1::CreateRetrieveMemoryLogPolicyResponse>(
        client_, ctx, adminServiceCreateRetrieveMemoryLogPolicySpec, req);
  }

  Result<std::unique_ptr<v1::GetRetrieveMemoryLogPolicyResponse>> GetRetrieveMemoryLogPolicy(
      const net::Context& ctx, const v1::GetRetrieveMemoryLogPolicyRequest& req) override {
    return CallUnary<v1::GetRetrieveMemoryLogPolicyResponse>(
        client_, ctx, adminServiceGetRetrieveMemoryLogPolicySpec, req);
  }

  Result<std::unique_ptr<v1::ListRetrieveMemoryLogPoliciesResponse>> ListRetrieveMemoryLogPolicies(
      const net::Context& ctx, const v1::ListRetrieveMemoryLogPoliciesRequest& req) override {
    // The method name uses the plural "Policies" in the spec, request and response alike, unlike
    // the other three policy methods.
    return CallUnary<v1::ListRetrieveMemoryLogPoliciesResponse>(
        client_, ctx, adminServiceListRetrieveMemoryLogPoliciesSpec, req);
  }

  Result<std::unique_ptr<v1::DeleteRetrieveMemoryLogPolicyResponse>> DeleteRetrieveMemoryLogPolicy(
      const net::Context& ctx, const v1::DeleteRetrieveMemoryLogPolicyRequest& req) override {
    // Deletion has its own response type here instead of google::protobuf::Empty, so callers must
    // name that type.
    return CallUnary<v1::DeleteRetrieveMemoryLogPolicyResponse>(
        client_, ctx, adminServiceDeleteRetrieveMemoryLogPolicySpec, req);
  }

 private:
  // Owned by value, so the client needs no outside RPCClient object to stay alive after
  // construction.
  net::RPCClient client_;
};

}  // namespace

// The caller becomes the sole owner of the returned client.
std::unique_ptr<AdminServiceClient> NewAdminServiceClient(net::RPCClient client) {
  return std::make_unique<adminServiceClient>(std::move(client));
}

}  // namespace velmora::api
