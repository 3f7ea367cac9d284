/*
 * Defines the call descriptions of the reranker RPCs and a client that makes the calls.
 * NewRerankerServiceClient wraps an RPC client, and each method of the result hands its own
 * description and the request to CallUnary, which returns a new reply or the call's error. The
 * descriptions are shared by the clients made here and are filled in by the first call that uses
 * each.
 */
#include "api/reranker_service.h"

namespace velmora::api {

// File, service and method are looked up in that order. If one does not match the schema, the call
// returns unimplemented without reaching the RPC client. The last two also form the procedure,
// here "/velmora.v1.RerankerService/CreateReranker".
MethodSpec rerankerServiceCreateRerankerSpec{"velmora/v1/reranker.proto", "RerankerService",
                                             "CreateReranker"};
MethodSpec rerankerServiceGetRerankerSpec{"velmora/v1/reranker.proto", "RerankerService",
                                          "GetReranker"};
MethodSpec rerankerServiceListRerankersSpec{"velmora/v1/reranker.proto", "RerankerService",
                                            "ListRerankers"};
MethodSpec rerankerServiceUpdateRerankerSpec{"velmora/v1/reranker.proto", "RerankerService",
                                             "UpdateReranker"};
MethodSpec rerankerServiceDeleteRerankerSpec{"velmora/v1/reranker.proto", "RerankerService",
                                             "DeleteReranker"};

namespace {

// An RPC left out here would still compile, because the interface's own method answers
// unimplemented in its place.
class rerankerServiceClient : public RerankerServiceClient {
 public:
  explicit rerankerServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::Reranker>> CreateReranker(
      const net::Context& ctx, const v1::CreateRerankerRequest& req) override {
    return CallUnary<v1::Reranker>(client_, ctx, rerankerServiceCreateRerankerSpec, req);
  }

  Result<std::unique_ptr<v1::Reranker>> GetReranker(const net::Context& ctx,
                                                    const v1::GetRerankerRequest& req) override {
    return CallUnary<v1::Reranker>(client_, ctx, rerankerServiceGetRerankerSpec, req);
  }

  Result<std::unique_ptr<v1::ListRerankersResponse>> ListRerankers(
      const net::Context& ctx, const v1::ListRerankersRequest& req) override {
    return CallUnary<v1::ListRerankersResponse>(client_, ctx, rerankerServiceListRerankersSpec,
                                                req);
  }

  Result<std::unique_ptr<v1::Reranker>> UpdateReranker(
      const net::Context& ctx, const v1::UpdateRerankerRequest& req) override {
    return CallUnary<v1::Reranker>(client_, ctx, rerankerServiceUpdateRerankerSpec, req);
  }

  // Success carries a non-null but empty message, so only the Result tells a caller whether the
  // call worked.
  Result<std::unique_ptr<google::protobuf::Empty>> DeleteReranker(
      const net::Context& ctx, const v1::DeleteRerankerRequest& req) override {
    return CallUnary<google::protobuf::Empty>(client_, ctx, rerankerServiceDeleteRerankerSpec, req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

std::unique_ptr<RerankerServiceClient> NewRerankerServiceClient(net::RPCClient client) {
  return std::make_unique<rerankerServiceClient>(std::move(client));
}

}  // namespace velmora::api
