/*
 * Provides the client for creating, reading, downloading, listing and deleting extensions.
 * Construction goes through the factory, which moves an RPCClient into the local class; after that
 * each method is a single CallUnary with its own spec. There is no update operation in this
 * client. Errors reach the caller in the returned Result, as nothing here inspects it.
 */
#include "api/extension_service.h"

namespace velmora::api {

// Identifies the rpc by proto file, service and method. The object is not const, so it must not be
// changed while calls may be reading it.
MethodSpec extensionServiceCreateExtensionSpec{"velmora/v1/extension.proto", "ExtensionService",
                                               "CreateExtension"};
MethodSpec extensionServiceGetExtensionSpec{"velmora/v1/extension.proto", "ExtensionService",
                                            "GetExtension"};
MethodSpec extensionServiceDownloadExtensionSpec{"velmora/v1/extension.proto", "ExtensionService",
                                                 "DownloadExtension"};
MethodSpec extensionServiceListExtensionsSpec{"velmora/v1/extension.proto", "ExtensionService",
                                              "ListExtensions"};
MethodSpec extensionServiceDeleteExtensionSpec{"velmora/v1/extension.proto", "ExtensionService",
                                               "DeleteExtension"};

namespace {

// Stateless apart from the RPCClient, so methods can be called in any order.
class extensionServiceClient : public ExtensionServiceClient {
 public:
  explicit extensionServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::Extension>> CreateExtension(
      const net::Context& ctx, const v1::CreateExtensionRequest& req) override {
    // The request is taken by const reference and passed on without being altered or stored by
    // this class.
    return CallUnary<v1::Extension>(client_, ctx, extensionServiceCreateExtensionSpec, req);
  }

  Result<std::unique_ptr<v1::Extension>> GetExtension(const net::Context& ctx,
                                                      const v1::GetExtensionRequest& req) override {
    return CallUnary<v1::Extension>(client_, ctx, extensionServiceGetExtensionSpec, req);
  }

  Result<std::unique_ptr<v1::DownloadExtensionResponse>> DownloadExtension(
      const net::Context& ctx, const v1::DownloadExtensionRequest& req) override {
    // The download is a unary call too: it arrives as one DownloadExtensionResponse held in
    // memory, not as a stream of pieces.
    return CallUnary<v1::DownloadExtensionResponse>(client_, ctx,
                                                    extensionServiceDownloadExtensionSpec, req);
  }

  Result<std::unique_ptr<v1::ListExtensionsResponse>> ListExtensions(
      const net::Context& ctx, const v1::ListExtensionsRequest& req) override {
    return CallUnary<v1::ListExtensionsResponse>(client_, ctx, extensionServiceListExtensionsSpec,
                                                 req);
  }

  Result<std::unique_ptr<google::protobuf::Empty>> DeleteExtension(
      const net::Context& ctx, const v1::DeleteExtensionRequest& req) override {
    // Deletion returns Empty, unlike create and get, which return the Extension.
    return CallUnary<google::protobuf::Empty>(client_, ctx, extensionServiceDeleteExtensionSpec,
                                              req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

// Callers see only ExtensionServiceClient; the concrete type can change without touching them.
std::unique_ptr<ExtensionServiceClient> NewExtensionServiceClient(net::RPCClient client) {
  return std::make_unique<extensionServiceClient>(std::move(client));
}

}  // namespace velmora::api
