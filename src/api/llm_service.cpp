/*
 * Turns typed language-model calls into unary RPCs. Each method pairs its request with the
 * MethodSpec that names the remote procedure and hands both to CallUnary, which gives back an
 * owned reply or an error. The client class is private to this source, so callers get one from
 * NewLLMServiceClient and use it through LLMServiceClient.
 */
#include "api/llm_service.h"

namespace velmora::api {

// The specs have external linkage, unlike the class below, so other sources can refer to them.
// Their parts are plain strings that the compiler does not check against the .proto.
MethodSpec lLMServiceCreateLLMSpec{"velmora/v1/llm.proto", "LLMService", "CreateLLM"};
MethodSpec lLMServiceGetLLMSpec{"velmora/v1/llm.proto", "LLMService", "GetLLM"};
MethodSpec lLMServiceListLLMsSpec{"velmora/v1/llm.proto", "LLMService", "ListLLMs"};
MethodSpec lLMServiceUpdateLLMSpec{"velmora/v1/llm.proto", "LLMService", "UpdateLLM"};
MethodSpec lLMServiceDeleteLLMSpec{"velmora/v1/llm.proto", "LLMService", "DeleteLLM"};

namespace {

class lLMServiceClient : public LLMServiceClient {
 public:
  explicit lLMServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::CreateLLMResponse>> CreateLLM(
      const net::Context& ctx, const v1::CreateLLMRequest& req) override {
    return CallUnary<v1::CreateLLMResponse>(client_, ctx, lLMServiceCreateLLMSpec, req);
  }

  Result<std::unique_ptr<v1::LLM>> GetLLM(const net::Context& ctx,
                                          const v1::GetLLMRequest& req) override {
    return CallUnary<v1::LLM>(client_, ctx, lLMServiceGetLLMSpec, req);
  }

  Result<std::unique_ptr<v1::ListLLMsResponse>> ListLLMs(const net::Context& ctx,
                                                         const v1::ListLLMsRequest& req) override {
    return CallUnary<v1::ListLLMsResponse>(client_, ctx, lLMServiceListLLMsSpec, req);
  }

  // The reply type is the same as GetLLM's, so passing that method's spec here by mistake would
  // still compile.
  Result<std::unique_ptr<v1::LLM>> UpdateLLM(const net::Context& ctx,
                                             const v1::UpdateLLMRequest& req) override {
    return CallUnary<v1::LLM>(client_, ctx, lLMServiceUpdateLLMSpec, req);
  }

  // The reply is an Empty message: success or failure is all the caller learns.
  Result<std::unique_ptr<google::protobuf::Empty>> DeleteLLM(
      const net::Context& ctx, const v1::DeleteLLMRequest& req) override {
    return CallUnary<google::protobuf::Empty>(client_, ctx, lLMServiceDeleteLLMSpec, req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

std::unique_ptr<LLMServiceClient> NewLLMServiceClient(net::RPCClient client) {
  return std::make_unique<lLMServiceClient>(std::move(client));
}

}  // namespace velmora::api
