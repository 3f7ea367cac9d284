// The stub of velmora.v1.PingService: the ping stream and single pings.
#pragma once

#include <memory>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/ping.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec pingServicePingSpec;
extern MethodSpec pingServicePingOnceSpec;

// The stream of Ping: Send of PingClientMessage, CloseSend, Receive of PingServerMessage.
using PingServicePingClientStream = BidiStream<v1::PingClientMessage, v1::PingServerMessage>;

class PingServiceClient {
 public:
  virtual ~PingServiceClient() = default;
  // Opens the stream; nothing is sent yet.
  virtual Result<std::unique_ptr<PingServicePingClientStream>> Ping(const net::Context& ctx) = 0;
  virtual Result<std::unique_ptr<v1::PingResult>> PingOnce(const net::Context& ctx,
                                                           const v1::PingOnceRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<PingServiceClient> NewPingServiceClient(net::RPCClient client);

}  // namespace velmora::api
