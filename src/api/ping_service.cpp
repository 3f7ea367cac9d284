/*
 * Offers a ping both as a two-way stream and as a single unary call, over the one RPC client that
 * the object holds.
 */
#include "api/ping_service.h"

namespace velmora::api {

MethodSpec pingServicePingSpec{"velmora/v1/ping.proto", "PingService", "Ping"};
MethodSpec pingServicePingOnceSpec{"velmora/v1/ping.proto", "PingService", "PingOnce"};

namespace {

class pingServiceClient : public PingServiceClient {
 public:
  explicit pingServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  // Takes no request, since the caller sends its messages through the returned stream. The
  // template arguments are the type sent, then the type received; swapping them would reverse the
  // directions.
  Result<std::unique_ptr<PingServicePingClientStream>> Ping(const net::Context& ctx) override {
    return CallBidiStream<v1::PingClientMessage, v1::PingServerMessage>(client_, ctx,
                                                                        pingServicePingSpec);
  }

  Result<std::unique_ptr<v1::PingResult>> PingOnce(const net::Context& ctx,
                                                   const v1::PingOnceRequest& req) override {
    return CallUnary<v1::PingResult>(client_, ctx, pingServicePingOnceSpec, req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

std::unique_ptr<PingServiceClient> NewPingServiceClient(net::RPCClient client) {
  return std::make_unique<pingServiceClient>(std::move(client));
}

}  // namespace velmora::api
