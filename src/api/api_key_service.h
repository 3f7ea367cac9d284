// The stub of velmora.v1.ApiKeyService: API keys.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/apikey.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec apiKeyServiceCreateApiKeySpec;
extern MethodSpec apiKeyServiceGetApiKeySpec;
extern MethodSpec apiKeyServiceListApiKeysSpec;
extern MethodSpec apiKeyServiceUpdateApiKeySpec;
extern MethodSpec apiKeyServiceDeleteApiKeySpec;

class ApiKeyServiceClient {
 public:
  virtual ~ApiKeyServiceClient() = default;
  virtual Result<std::unique_ptr<v1::CreateApiKeyResponse>> CreateApiKey(
      const net::Context& ctx, const v1::CreateApiKeyRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::GetApiKeyResponse>> GetApiKey(
      const net::Context& ctx, const v1::GetApiKeyRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListApiKeysResponse>> ListApiKeys(
      const net::Context& ctx, const v1::ListApiKeysRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ApiKey>> UpdateApiKey(const net::Context& ctx,
                                                           const v1::UpdateApiKeyRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteApiKey(
      const net::Context& ctx, const v1::DeleteApiKeyRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<ApiKeyServiceClient> NewApiKeyServiceClient(net::RPCClient client);

}  // namespace velmora::api
