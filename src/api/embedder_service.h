// The stub of velmora.v1.EmbedderService: embedders.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/embedder.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec embedderServiceCreateEmbedderSpec;
extern MethodSpec embedderServiceGetEmbedderSpec;
extern MethodSpec embedderServiceListEmbeddersSpec;
extern MethodSpec embedderServiceUpdateEmbedderSpec;
extern MethodSpec embedderServiceDeleteEmbedderSpec;

class EmbedderServiceClient {
 public:
  virtual ~EmbedderServiceClient() = default;
  virtual Result<std::unique_ptr<v1::Embedder>> CreateEmbedder(
      const net::Context& ctx, const v1::CreateEmbedderRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::Embedder>> GetEmbedder(const net::Context& ctx,
                                                            const v1::GetEmbedderRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListEmbeddersResponse>> ListEmbedders(
      const net::Context& ctx, const v1::ListEmbeddersRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::Embedder>> UpdateEmbedder(
      const net::Context& ctx, const v1::UpdateEmbedderRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteEmbedder(
      const net::Context& ctx, const v1::DeleteEmbedderRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<EmbedderServiceClient> NewEmbedderServiceClient(net::RPCClient client);

}  // namespace velmora::api
