// The stub of velmora.v1.ExtensionService: extensions and their archives.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/extension.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec extensionServiceCreateExtensionSpec;
extern MethodSpec extensionServiceGetExtensionSpec;
extern MethodSpec extensionServiceDownloadExtensionSpec;
extern MethodSpec extensionServiceListExtensionsSpec;
extern MethodSpec extensionServiceDeleteExtensionSpec;

class ExtensionServiceClient {
 public:
  virtual ~ExtensionServiceClient() = default;
  virtual Result<std::unique_ptr<v1::Extension>> CreateExtension(
      const net::Context& ctx, const v1::CreateExtensionRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::Extension>> GetExtension(
      const net::Context& ctx, const v1::GetExtensionRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::DownloadExtensionResponse>> DownloadExtension(
      const net::Context& ctx, const v1::DownloadExtensionRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListExtensionsResponse>> ListExtensions(
      const net::Context& ctx, const v1::ListExtensionsRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteExtension(
      const net::Context& ctx, const v1::DeleteExtensionRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<ExtensionServiceClient> NewExtensionServiceClient(net::RPCClient client);

}  // namespace velmora::api
