// The stub of velmora.v1.ServiceIdentityService: service identities.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec serviceIdentityServiceCreateServiceIdentitySpec;
extern MethodSpec serviceIdentityServiceGetServiceIdentitySpec;
extern MethodSpec serviceIdentityServiceListServiceIdentitiesSpec;
extern MethodSpec serviceIdentityServiceUpdateServiceIdentitySpec;
extern MethodSpec serviceIdentityServiceDeleteServiceIdentitySpec;
extern MethodSpec serviceIdentityServiceTransferServiceIdentityOwnershipSpec;

class ServiceIdentityServiceClient {
 public:
  virtual ~ServiceIdentityServiceClient() = default;
  virtual Result<std::unique_ptr<v1::ServiceIdentity>> CreateServiceIdentity(
      const net::Context& ctx, const v1::CreateServiceIdentityRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ServiceIdentity>> GetServiceIdentity(
      const net::Context& ctx, const v1::GetServiceIdentityRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListServiceIdentitiesResponse>> ListServiceIdentities(
      const net::Context& ctx, const v1::ListServiceIdentitiesRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ServiceIdentity>> UpdateServiceIdentity(
      const net::Context& ctx, const v1::UpdateServiceIdentityRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteServiceIdentity(
      const net::Context& ctx, const v1::DeleteServiceIdentityRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::TransferServiceIdentityOwnershipResponse>>
  TransferServiceIdentityOwnership(const net::Context& ctx,
                                   const v1::TransferServiceIdentityOwnershipRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<ServiceIdentityServiceClient> NewServiceIdentityServiceClient(
    net::RPCClient client);

}  // namespace velmora::api
