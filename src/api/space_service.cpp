/*
 * Connects the typed space calls to the RPC client. Each method selects the description of its RPC
 * and leaves the rest to CallUnary: resolving the description, allocating the reply and turning a
 * failure into an error. NewSpaceServiceClient is the way in, since the class itself is local to
 * this file.
 */
#include "api/space_service.h"

namespace velmora::api {

// The stream kind is not given here: it is read from the method's descriptor when the description
// is built, on the first call.
MethodSpec spaceServiceCreateSpaceSpec{"velmora/v1/space.proto", "SpaceService", "CreateSpace"};
MethodSpec spaceServiceGetSpaceSpec{"velmora/v1/space.proto", "SpaceService", "GetSpace"};
MethodSpec spaceServiceListSpacesSpec{"velmora/v1/space.proto", "SpaceService", "ListSpaces"};
MethodSpec spaceServiceUpdateSpaceSpec{"velmora/v1/space.proto", "SpaceService", "UpdateSpace"};
MethodSpec spaceServiceTransferSpaceOwnershipSpec{"velmora/v1/space.proto", "SpaceService",
                                                  "TransferSpaceOwnership"};
MethodSpec spaceServiceDeleteSpaceSpec{"velmora/v1/space.proto", "SpaceService", "DeleteSpace"};

namespace {

// The override on each method makes the compiler reject a signature that drifts from the
// interface, which would otherwise leave the unimplemented default in place.
class spaceServiceClient : public SpaceServiceClient {
 public:
  explicit spaceServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::Space>> CreateSpace(const net::Context& ctx,
                                                 const v1::CreateSpaceRequest& req) override {
    return CallUnary<v1::Space>(client_, ctx, spaceServiceCreateSpaceSpec, req);
  }

  Result<std::unique_ptr<v1::Space>> GetSpace(const net::Context& ctx,
                                              const v1::GetSpaceRequest& req) override {
    return CallUnary<v1::Space>(client_, ctx, spaceServiceGetSpaceSpec, req);
  }

  Result<std::unique_ptr<v1::ListSpacesResponse>> ListSpaces(
      const net::Context& ctx, const v1::ListSpacesRequest& req) override {
    return CallUnary<v1::ListSpacesResponse>(client_, ctx, spaceServiceListSpacesSpec, req);
  }

  Result<std::unique_ptr<v1::Space>> UpdateSpace(const net::Context& ctx,
                                                 const v1::UpdateSpaceRequest& req) override {
    return CallUnary<v1::Space>(client_, ctx, spaceServiceUpdateSpaceSpec, req);
  }

  // Changing the owner has its own request and reply types, so the result is not a v1::Space as it
  // is for UpdateSpace.
  Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>> TransferSpaceOwnership(
      const net::Context& ctx, const v1::TransferSpaceOwnershipRequest& req) override {
    return CallUnary<v1::TransferSpaceOwnershipResponse>(
        client_, ctx, spaceServiceTransferSpaceOwnershipSpec, req);
  }

  Result<std::unique_ptr<google::protobuf::Empty>> DeleteSpace(
      const net::Context& ctx, const v1::DeleteSpaceRequest& req) override {
    return CallUnary<google::protobuf::Empty>(client_, ctx, spaceServiceDeleteSpaceSpec, req);
  }

 private:
  // Held by value and passed by reference to each call, so it must outlive the calls made through
  // this object.
  net::RPCClient client_;
};

}  // namespace

// The caller owns the result and destroys it through the interface, which relies on the virtual
// destructor there.
std::unique_ptr<SpaceServiceClient> NewSpaceServiceClient(net::RPCClient client) {
  return std::make_unique<spaceServiceClient>(std::move(client));
}

}  // namespace velmora::api
