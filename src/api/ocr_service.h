// The stub of velmora.v1.OcrService: text recognition of documents.
#pragma once

#include <memory>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/ocr.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec ocrServiceOcrDocumentSpec;

class OcrServiceClient {
 public:
  virtual ~OcrServiceClient() = default;
  virtual Result<std::unique_ptr<v1::OcrDocumentResponse>> OcrDocument(
      const net::Context& ctx, const v1::OcrDocumentRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<OcrServiceClient> NewOcrServiceClient(net::RPCClient client);

}  // namespace velmora::api
