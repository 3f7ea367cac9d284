/*
 * Makes the service identity RPCs callable: one call description per RPC, and a client whose
 * methods each pass their description, the context and the request on to CallUnary. A caller gets
 * the client from NewServiceIdentityServiceClient and sees only the interface. The client keeps
 * nothing between calls but its RPC client; the descriptions live outside it and are built once
 * for the process.
 */
#include "api/service_identity_service.h"

namespace velmora::api {

// Not const, because MethodSpec::Get writes the built description into the holder through a
// const_cast. The holder keeps the bare pointers, which string literals satisfy as they last for
// the whole program.
MethodSpec serviceIdentityServiceCreateServiceIdentitySpec{
    "velmora/v1/service_identity.proto", "ServiceIdentityService", "CreateServiceIdentity"};
MethodSpec serviceIdentityServiceGetServiceIdentitySpec{
    "velmora/v1/service_identity.proto", "ServiceIdentityService", "GetServiceIdentity"};
MethodSpec serviceIdentityServiceListServiceIdentitiesSpec{
    "velmora/v1/service_identity.proto", "ServiceIdentityService", "ListServiceIdentities"};
MethodSpec serviceIdentityServiceUpdateServiceIdentitySpec{
    "velmora/v1/service_identity.proto", "ServiceIdentityService", "UpdateServiceIdentity"};
MethodSpec serviceIdentityServiceDeleteServiceIdentitySpec{
    "velmora/v1/service_identity.proto", "ServiceIdentityService", "DeleteServiceIdentity"};
// The procedure becomes "/velmora.v1.ServiceIdentityService/TransferServiceIdentityOwnership"; the
// file name serves only to find the descriptor.
MethodSpec serviceIdentityServiceTransferServiceIdentityOwnershipSpec{
    "velmora/v1/service_identity.proto", "ServiceIdentityService",
    "TransferServiceIdentityOwnership"};

namespace {

class serviceIdentityServiceClient : public ServiceIdentityServiceClient {
 public:
  explicit serviceIdentityServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  // The reply type is named because it cannot be deduced from the arguments, while the request
  // type is. When memory runs out while the description is built, this throws std::bad_alloc
  // instead of returning an error.
  Result<std::unique_ptr<v1::ServiceIdentity>> CreateServiceIdentity(
      const net::Context& ctx, const v1::CreateServiceIdentityRequest& req) override {
    return CallUnary<v1::ServiceIdentity>(client_, ctx,
                                          serviceIdentityServiceCreateServiceIdentitySpec, req);
  }

  Result<std::unique_ptr<v1::ServiceIdentity>> GetServiceIdentity(
      const net::Context& ctx, const v1::GetServiceIdentityRequest& req) override {
    return CallUnary<v1::ServiceIdentity>(client_, ctx,
                                          serviceIdentityServiceGetServiceIdentitySpec, req);
  }

  // Makes one call and returns its one reply as it came; nothing here asks for further results.
  Result<std::unique_ptr<v1::ListServiceIdentitiesResponse>> ListServiceIdentities(
      const net::Context& ctx, const v1::ListServiceIdentitiesRequest& req) override {
    return CallUnary<v1::ListServiceIdentitiesResponse>(
        client_, ctx, serviceIdentityServiceListServiceIdentitiesSpec, req);
  }

  Result<std::unique_ptr<v1::ServiceIdentity>> UpdateServiceIdentity(
      const net::Context& ctx, const v1::UpdateServiceIdentityRequest& req) override {
    return CallUnary<v1::ServiceIdentity>(client_, ctx,
                                          serviceIdentityServiceUpdateServiceIdentitySpec, req);
  }

  Result<std::unique_ptr<google::protobuf::Empty>> DeleteServiceIdentity(
      const net::Context& ctx, const v1::DeleteServiceIdentityRequest& req) override {
    return CallUnary<google::protobuf::Empty>(client_, ctx,
                                              serviceIdentityServiceDeleteServiceIdentitySpec, req);
  }

  // Unlike create, get and update, the reply is a response message of its own and not a
  // v1::ServiceIdentity.
  Result<std::unique_ptr<v1::TransferServiceIdentityOwnershipResponse>>
  TransferServiceIdentityOwnership(
      const net::Context& ctx, const v1::TransferServiceIdentityOwnershipRequest& req) override {
    return CallUnary<v1::TransferServiceIdentityOwnershipResponse>(
        client_, ctx, serviceIdentityServiceTransferServiceIdentityOwnershipSpec, req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

// Makes no call and does not look at the schema, so a description that does not resolve shows up
// only when its method is called.
std::unique_ptr<ServiceIdentityServiceClient> NewServiceIdentityServiceClient(
    net::RPCClient client) {
  return std::make_unique<serviceIdentityServiceClient>(std::move(client));
}

}  // namespace velmora::api
