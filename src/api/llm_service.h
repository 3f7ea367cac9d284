// The stub of velmora.v1.LLMService: language models.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/llm.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec lLMServiceCreateLLMSpec;
extern MethodSpec lLMServiceGetLLMSpec;
extern MethodSpec lLMServiceListLLMsSpec;
extern MethodSpec lLMServiceUpdateLLMSpec;
extern MethodSpec lLMServiceDeleteLLMSpec;

class LLMServiceClient {
 public:
  virtual ~LLMServiceClient() = default;
  virtual Result<std::unique_ptr<v1::CreateLLMResponse>> CreateLLM(
      const net::Context& ctx, const v1::CreateLLMRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::LLM>> GetLLM(const net::Context& ctx,
                                                  const v1::GetLLMRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListLLMsResponse>> ListLLMs(
      const net::Context& ctx, const v1::ListLLMsRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::LLM>> UpdateLLM(const net::Context& ctx,
                                                     const v1::UpdateLLMRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteLLM(
      const net::Context& ctx, const v1::DeleteLLMRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<LLMServiceClient> NewLLMServiceClient(net::RPCClient client);

}  // namespace velmora::api
