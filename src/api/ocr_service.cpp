/*
 * Sends the document recognition call as a unary RPC, pairing the request with its MethodSpec, and
 * hands out the private client class through NewOcrServiceClient.
 */
#include "api/ocr_service.h"

namespace velmora::api {

MethodSpec ocrServiceOcrDocumentSpec{"velmora/v1/ocr.proto", "OcrService", "OcrDocument"};

namespace {

class ocrServiceClient : public OcrServiceClient {
 public:
  explicit ocrServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::OcrDocumentResponse>> OcrDocument(
      const net::Context& ctx, const v1::OcrDocumentRequest& req) override {
    return CallUnary<v1::OcrDocumentResponse>(client_, ctx, ocrServiceOcrDocumentSpec, req);
  }

 private:
  // The stub's own client object, moved in by the constructor and used for each call.
  net::RPCClient client_;
};

}  // namespace

std::unique_ptr<OcrServiceClient> NewOcrServiceClient(net::RPCClient client) {
  return std::make_unique<ocrServiceClient>(std::move(client));
}

}  // namespace velmora::api
