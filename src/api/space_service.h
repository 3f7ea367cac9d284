// The stub of velmora.v1.SpaceService: spaces.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/space.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec spaceServiceCreateSpaceSpec;
extern MethodSpec spaceServiceGetSpaceSpec;
extern MethodSpec spaceServiceListSpacesSpec;
extern MethodSpec spaceServiceUpdateSpaceSpec;
extern MethodSpec spaceServiceTransferSpaceOwnershipSpec;
extern MethodSpec spaceServiceDeleteSpaceSpec;

class SpaceServiceClient {
 public:
  virtual ~SpaceServiceClient() = default;
  virtual Result<std::unique_ptr<v1::Space>> CreateSpace(const net::Context& ctx,
                                                         const v1::CreateSpaceRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::Space>> GetSpace(const net::Context& ctx,
                                                      const v1::GetSpaceRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListSpacesResponse>> ListSpaces(
      const net::Context& ctx, const v1::ListSpacesRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::Space>> UpdateSpace(const net::Context& ctx,
                                                         const v1::UpdateSpaceRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::TransferSpaceOwnershipResponse>> TransferSpaceOwnership(
      const net::Context& ctx, const v1::TransferSpaceOwnershipRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteSpace(
      const net::Context& ctx, const v1::DeleteSpaceRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<SpaceServiceClient> NewSpaceServiceClient(net::RPCClient client);

}  // namespace velmora::api
