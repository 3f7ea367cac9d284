/*
 * Sends the memory calls over an RPC client and gives their replies back as typed messages or
 * streams. Most methods are unary: request and spec go to CallUnary, and one owned reply or an
 * error comes back. GetMemoryContent and RetrieveMemory go through CallServerStream instead and
 * return a stream object from which the caller takes the replies. The methods share nothing but
 * the client held by the object, and none depends on an earlier call. The class stays private to
 * this source and is reached through NewMemoryServiceClient.
 */
#include "api/memory_service.h"

namespace velmora::api {

// Each spec names a .proto file, a service in it and a method of that service. All of them are of
// one C++ type, so the compiler cannot tell when a method below is given the wrong one.
MethodSpec memoryServiceCreateMemorySpec{"velmora/v1/memory.proto", "MemoryService",
                                         "CreateMemory"};
MethodSpec memoryServiceGetMemorySpec{"velmora/v1/memory.proto", "MemoryService", "GetMemory"};
// One of the two specs here that are used for a server stream; the other is the RetrieveMemory
// one.
MethodSpec memoryServiceGetMemoryContentSpec{"velmora/v1/memory.proto", "MemoryService",
                                             "GetMemoryContent"};
MethodSpec memoryServiceListMemoryPageImagesSpec{"velmora/v1/memory.proto", "MemoryService",
                                                 "ListMemoryPageImages"};
MethodSpec memoryServiceGetMemoryPageImageContentSpec{"velmora/v1/memory.proto", "MemoryService",
                                                      "GetMemoryPageImageContent"};
MethodSpec memoryServiceBatchGetMemoryPageImageContentSpec{
    "velmora/v1/memory.proto", "MemoryService", "BatchGetMemoryPageImageContent"};
MethodSpec memoryServiceListMemoriesSpec{"velmora/v1/memory.proto", "MemoryService",
                                         "ListMemories"};
MethodSpec memoryServiceDeleteMemorySpec{"velmora/v1/memory.proto", "MemoryService",
                                         "DeleteMemory"};
MethodSpec memoryServiceBatchCreateMemorySpec{"velmora/v1/memory.proto", "MemoryService",
                                              "BatchCreateMemory"};
MethodSpec memoryServiceBatchGetMemorySpec{"velmora/v1/memory.proto", "MemoryService",
                                           "BatchGetMemory"};
MethodSpec memoryServiceBatchDeleteMemorySpec{"velmora/v1/memory.proto", "MemoryService",
                                              "BatchDeleteMemory"};
MethodSpec memoryServiceRetrieveMemorySpec{"velmora/v1/memory.proto", "MemoryService",
                                           "RetrieveMemory"};

namespace {

// The unnamed namespace keeps this class local, while the specs above it stay visible to the
// linker for use elsewhere.
class memoryServiceClient : public MemoryServiceClient {
 public:
  explicit memoryServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  // Creating and getting a memory both reply with v1::Memory, so only the spec passed on tells the
  // two calls apart on the wire.
  Result<std::unique_ptr<v1::Memory>> CreateMemory(const net::Context& ctx,
                                                   const v1::CreateMemoryRequest& req) override {
    return CallUnary<v1::Memory>(client_, ctx, memoryServiceCreateMemorySpec, req);
  }

  Result<std::unique_ptr<v1::Memory>> GetMemory(const net::Context& ctx,
                                                const v1::GetMemoryRequest& req) override {
    return CallUnary<v1::Memory>(client_, ctx, memoryServiceGetMemorySpec, req);
  }

  // The request is complete when the call starts, and the content then comes as a series of
  // GetMemoryContentResponse messages. A successful Result means that there is a stream to read,
  // not that the content has arrived.
  Result<std::unique_ptr<MemoryServiceGetMemoryContentClientStream>> GetMemoryContent(
      const net::Context& ctx, const v1::GetMemoryContentRequest& req) override {
    return CallServerStream<v1::GetMemoryContentResponse>(client_, ctx,
                                                          memoryServiceGetMemoryContentSpec, req);
  }

  Result<std::unique_ptr<v1::ListMemoryPageImagesResponse>> ListMemoryPageImages(
      const net::Context& ctx, const v1::ListMemoryPageImagesRequest& req) override {
    return CallUnary<v1::ListMemoryPageImagesResponse>(client_, ctx,
                                                       memoryServiceListMemoryPageImagesSpec, req);
  }

  // Unlike GetMemoryContent this is unary, so the image content comes back whole in a single reply
  // message.
  Result<std::unique_ptr<v1::GetMemoryPageImageContentResponse>> GetMemoryPageImageContent(
      const net::Context& ctx, const v1::GetMemoryPageImageContentRequest& req) override {
    return CallUnary<v1::GetMemoryPageImageContentResponse>(
        client_, ctx, memoryServiceGetMemoryPageImageContentSpec, req);
  }

  Result<std::unique_ptr<v1::BatchGetMemoryPageImageContentResponse>>
  BatchGetMemoryPageImageContent(const net::Context& ctx,
                                 const v1::BatchGetMemoryPageImageContentRequest& req) override {
    return CallUnary<v1::BatchGetMemoryPageImageContentResponse>(
        client_, ctx, memoryServiceBatchGetMemoryPageImageContentSpec, req);
  }

  Result<std::unique_ptr<v1::ListMemoriesResponse>> ListMemories(
      const net::Context& ctx, const v1::ListMemoriesRequest& req) override {
    return CallUnary<v1::ListMemoriesResponse>(client_, ctx, memoryServiceListMemoriesSpec, req);
  }

  // Replies with Empty, whereas BatchDeleteMemory has a response message of its own.
  Result<std::unique_ptr<google::protobuf::Empty>> DeleteMemory(
      const net::Context& ctx, const v1::DeleteMemoryRequest& req) override {
    return CallUnary<google::protobuf::Empty>(client_, ctx, memoryServiceDeleteMemorySpec, req);
  }

  Result<std::unique_ptr<v1::BatchCreateMemoryResponse>> BatchCreateMemory(
      const net::Context& ctx, const v1::BatchCreateMemoryRequest& req) override {
    return CallUnary<v1::BatchCreateMemoryResponse>(client_, ctx,
                                                    memoryServiceBatchCreateMemorySpec, req);
  }

  Result<std::unique_ptr<v1::BatchGetMemoryResponse>> BatchGetMemory(
      const net::Context& ctx, const v1::BatchGetMemoryRequest& req) override {
    return CallUnary<v1::BatchGetMemoryResponse>(client_, ctx, memoryServiceBatchGetMemorySpec,
                                                 req);
  }

  Result<std::unique_ptr<v1::BatchDeleteMemoryResponse>> BatchDeleteMemory(
      const net::Context& ctx, const v1::BatchDeleteMemoryRequest& req) override {
    return CallUnary<v1::BatchDeleteMemoryResponse>(client_, ctx,
                                                    memoryServiceBatchDeleteMemorySpec, req);
  }

  // The template argument below is the type of one streamed item, an event, and not of a reply
  // that holds the whole result.
  Result<std::unique_ptr<MemoryServiceRetrieveMemoryClientStream>> RetrieveMemory(
      const net::Context& ctx, const v1::RetrieveMemoryRequest& req) override {
    return CallServerStream<v1::RetrieveMemoryEvent>(client_, ctx, memoryServiceRetrieveMemorySpec,
                                                     req);
  }

 private:
  // Held by value, so the variable the caller passed in need not outlive this object.
  net::RPCClient client_;
};

}  // namespace

// Takes the client by value and moves it on into the stub; a caller that still needs its own
// passes a copy.
std::unique_ptr<MemoryServiceClient> NewMemoryServiceClient(net::RPCClient client) {
  return std::make_unique<memoryServiceClient>(std::move(client));
}

}  // namespace velmora::api
