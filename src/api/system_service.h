// The stub of velmora.v1.SystemService: the server's version and build.
#pragma once

#include <memory>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/system.pb.h"

namespace velmora::api {

// The call description of GetServerInfo.
extern MethodSpec systemServiceGetServerInfoSpec;

class SystemServiceClient {
 public:
  virtual ~SystemServiceClient() = default;
  virtual Result<std::unique_ptr<v1::GetServerInfoResponse>> GetServerInfo(
      const net::Context& ctx, const v1::GetServerInfoRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<SystemServiceClient> NewSystemServiceClient(net::RPCClient client);

}  // namespace velmora::api
