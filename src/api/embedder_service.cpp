/*
 * Maps the create, get, list, update and delete operations on embedders to unary RPCs. Callers
 * hold the interface returned by the factory; each of its methods looks up nothing and keeps
 * nothing, but forwards to CallUnary with a fixed spec. Ownership of a response passes to the
 * caller inside the Result.
 */
#include "api/embedder_service.h"

namespace velmora::api {

// Built from proto file, service and method name. Swapping two of these strings would not be a
// type error, as they are all string literals.
MethodSpec embedderServiceCreateEmbedderSpec{"velmora/v1/embedder.proto", "EmbedderService",
                                             "CreateEmbedder"};
MethodSpec embedderServiceGetEmbedderSpec{"velmora/v1/embedder.proto", "EmbedderService",
                                          "GetEmbedder"};
MethodSpec embedderServiceListEmbeddersSpec{"velmora/v1/embedder.proto", "EmbedderService",
                                            "ListEmbedders"};
MethodSpec embedderServiceUpdateEmbedderSpec{"velmora/v1/embedder.proto", "EmbedderService",
                                             "UpdateEmbedder"};
MethodSpec embedderServiceDeleteEmbedderSpec{"velmora/v1/embedder.proto", "EmbedderService",
                                             "DeleteEmbedder"};

namespace {

// The lower-case first letter is all that sets this name apart from its base class.
class embedderServiceClient : public EmbedderServiceClient {
 public:
  explicit embedderServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::Embedder>> CreateEmbedder(
      const net::Context& ctx, const v1::CreateEmbedderRequest& req) override {
    // The response is the Embedder itself, as it is for get and update.
    return CallUnary<v1::Embedder>(client_, ctx, embedderServiceCreateEmbedderSpec, req);
  }

  Result<std::unique_ptr<v1::Embedder>> GetEmbedder(const net::Context& ctx,
                                                    const v1::GetEmbedderRequest& req) override {
    return CallUnary<v1::Embedder>(client_, ctx, embedderServiceGetEmbedderSpec, req);
  }

  Result<std::unique_ptr<v1::ListEmbeddersResponse>> ListEmbedders(
      const net::Context& ctx, const v1::ListEmbeddersRequest& req) override {
    // The one list message is handed back as received, without unpacking its entries.
    return CallUnary<v1::ListEmbeddersResponse>(client_, ctx, embedderServiceListEmbeddersSpec,
                                                req);
  }

  Result<std::unique_ptr<v1::Embedder>> UpdateEmbedder(
      const net::Context& ctx, const v1::UpdateEmbedderRequest& req) override {
    return CallUnary<v1::Embedder>(client_, ctx, embedderServiceUpdateEmbedderSpec, req);
  }

  Result<std::unique_ptr<google::protobuf::Empty>> DeleteEmbedder(
      const net::Context& ctx, const v1::DeleteEmbedderRequest& req) override {
    // Uses the protobuf library's Empty, which is why the header includes empty.pb.h.
    return CallUnary<google::protobuf::Empty>(client_, ctx, embedderServiceDeleteEmbedderSpec, req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

// The parameter is moved twice, into the constructor and then into the member, so no copy of it is
// made here.
std::unique_ptr<EmbedderServiceClient> NewEmbedderServiceClient(net::RPCClient client) {
  return std::make_unique<embedderServiceClient>(std::move(client));
}

}  // namespace velmora::api
