/*
 * Implements the SystemServiceClient interface over a net::RPCClient: the factory returns a client
 * that sends its request through CallUnary with the matching method spec.
 */
#include "api/system_service.h"

namespace velmora::api {

MethodSpec systemServiceGetServerInfoSpec{"velmora/v1/system.proto", "SystemService",
                                          "GetServerInfo"};

namespace {

class systemServiceClient : public SystemServiceClient {
 public:
  explicit systemServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::GetServerInfoResponse>> GetServerInfo(
      const net::Context& ctx, const v1::GetServerInfoRequest& req) override {
    return CallUnary<v1::GetServerInfoResponse>(client_, ctx, systemServiceGetServerInfoSpec, req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

// Moves the RPC client through the constructor into the member that GetServerInfo calls through.
std::unique_ptr<SystemServiceClient> NewSystemServiceClient(net::RPCClient client) {
  return std::make_unique<systemServiceClient>(std::move(client));
}

}  // namespace velmora::api
