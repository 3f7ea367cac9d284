// The stub of velmora.v1.RerankerService: rerankers.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/reranker.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec rerankerServiceCreateRerankerSpec;
extern MethodSpec rerankerServiceGetRerankerSpec;
extern MethodSpec rerankerServiceListRerankersSpec;
extern MethodSpec rerankerServiceUpdateRerankerSpec;
extern MethodSpec rerankerServiceDeleteRerankerSpec;

class RerankerServiceClient {
 public:
  virtual ~RerankerServiceClient() = default;
  virtual Result<std::unique_ptr<v1::Reranker>> CreateReranker(
      const net::Context& ctx, const v1::CreateRerankerRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::Reranker>> GetReranker(const net::Context& ctx,
                                                            const v1::GetRerankerRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListRerankersResponse>> ListRerankers(
      const net::Context& ctx, const v1::ListRerankersRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::Reranker>> UpdateReranker(
      const net::Context& ctx, const v1::UpdateRerankerRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteReranker(
      const net::Context& ctx, const v1::DeleteRerankerRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<RerankerServiceClient> NewRerankerServiceClient(net::RPCClient client);

}  // namespace velmora::api
