/*
 * Carries out the API key operations as unary RPCs. The factory stores an RPCClient in a
 * file-local class, and each override pairs that client with the spec of its own method and passes
 * the caller's context and request through unchanged. What CallUnary returns, success or error, is
 * the method's result.
 */
#include "api/api_key_service.h"

namespace velmora::api {

// The file is named apikey.proto, without an underscore, unlike this source file; the string must
// follow the proto.
MethodSpec apiKeyServiceCreateApiKeySpec{"velmora/v1/apikey.proto", "ApiKeyService",
                                         "CreateApiKey"};
MethodSpec apiKeyServiceGetApiKeySpec{"velmora/v1/apikey.proto", "ApiKeyService", "GetApiKey"};
MethodSpec apiKeyServiceListApiKeysSpec{"velmora/v1/apikey.proto", "ApiKeyService", "ListApiKeys"};
MethodSpec apiKeyServiceUpdateApiKeySpec{"velmora/v1/apikey.proto", "ApiKeyService",
                                         "UpdateApiKey"};
MethodSpec apiKeyServiceDeleteApiKeySpec{"velmora/v1/apikey.proto", "ApiKeyService",
                                         "DeleteApiKey"};

namespace {

// Reached through the ApiKeyServiceClient interface, since its own name is not visible outside
// this file.
class apiKeyServiceClient : public ApiKeyServiceClient {
 public:
  explicit apiKeyServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::CreateApiKeyResponse>> CreateApiKey(
      const net::Context& ctx, const v1::CreateApiKeyRequest& req) override {
    // Create and get answer with wrapper messages, so the key data is read from
    // CreateApiKeyResponse or GetApiKeyResponse.
    return CallUnary<v1::CreateApiKeyResponse>(client_, ctx, apiKeyServiceCreateApiKeySpec, req);
  }

  Result<std::unique_ptr<v1::GetApiKeyResponse>> GetApiKey(
      const net::Context& ctx, const v1::GetApiKeyRequest& req) override {
    return CallUnary<v1::GetApiKeyResponse>(client_, ctx, apiKeyServiceGetApiKeySpec, req);
  }

  Result<std::unique_ptr<v1::ListApiKeysResponse>> ListApiKeys(
      const net::Context& ctx, const v1::ListApiKeysRequest& req) override {
    return CallUnary<v1::ListApiKeysResponse>(client_, ctx, apiKeyServiceListApiKeysSpec, req);
  }

  Result<std::unique_ptr<v1::ApiKey>> UpdateApiKey(const net::Context& ctx,
                                                   const v1::UpdateApiKeyRequest& req) override {
    // Update returns v1::ApiKey directly, with no UpdateApiKeyResponse around it.
    return CallUnary<v1::ApiKey>(client_, ctx, apiKeyServiceUpdateApiKeySpec, req);
  }

  Result<std::unique_ptr<google::protobuf::Empty>> DeleteApiKey(
      const net::Context& ctx, const v1::DeleteApiKeyRequest& req) override {
    // Success carries an Empty message, so the outcome lies in the Result and not in the message's
    // content.
    return CallUnary<google::protobuf::Empty>(client_, ctx, apiKeyServiceDeleteApiKeySpec, req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

std::unique_ptr<ApiKeyServiceClient> NewApiKeyServiceClient(net::RPCClient client) {
  return std::make_unique<apiKeyServiceClient>(std::move(client));
}

}  // namespace velmora::api
