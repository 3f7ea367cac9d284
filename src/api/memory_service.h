// The stub of velmora.v1.MemoryService: memories, their content and page images, retrieval.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec memoryServiceCreateMemorySpec;
extern MethodSpec memoryServiceGetMemorySpec;
extern MethodSpec memoryServiceGetMemoryContentSpec;
extern MethodSpec memoryServiceListMemoryPageImagesSpec;
extern MethodSpec memoryServiceGetMemoryPageImageContentSpec;
extern MethodSpec memoryServiceBatchGetMemoryPageImageContentSpec;
extern MethodSpec memoryServiceListMemoriesSpec;
extern MethodSpec memoryServiceDeleteMemorySpec;
extern MethodSpec memoryServiceBatchCreateMemorySpec;
extern MethodSpec memoryServiceBatchGetMemorySpec;
extern MethodSpec memoryServiceBatchDeleteMemorySpec;
extern MethodSpec memoryServiceRetrieveMemorySpec;

// The stream of GetMemoryContent: Receive of GetMemoryContentResponse.
using MemoryServiceGetMemoryContentClientStream = ServerStream<v1::GetMemoryContentResponse>;
// The stream of RetrieveMemory: Receive of RetrieveMemoryEvent.
using MemoryServiceRetrieveMemoryClientStream = ServerStream<v1::RetrieveMemoryEvent>;

class MemoryServiceClient {
 public:
  virtual ~MemoryServiceClient() = default;
  virtual Result<std::unique_ptr<v1::Memory>> CreateMemory(const net::Context& ctx,
                                                           const v1::CreateMemoryRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::Memory>> GetMemory(const net::Context& ctx,
                                                        const v1::GetMemoryRequest& req) = 0;
  // Sends req as the only message and opens the stream of replies.
  virtual Result<std::unique_ptr<MemoryServiceGetMemoryContentClientStream>> GetMemoryContent(
      const net::Context& ctx, const v1::GetMemoryContentRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListMemoryPageImagesResponse>> ListMemoryPageImages(
      const net::Context& ctx, const v1::ListMemoryPageImagesRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::GetMemoryPageImageContentResponse>> GetMemoryPageImageContent(
      const net::Context& ctx, const v1::GetMemoryPageImageContentRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::BatchGetMemoryPageImageContentResponse>>
  BatchGetMemoryPageImageContent(const net::Context& ctx,
                                 const v1::BatchGetMemoryPageImageContentRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListMemoriesResponse>> ListMemories(
      const net::Context& ctx, const v1::ListMemoriesRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteMemory(
      const net::Context& ctx, const v1::DeleteMemoryRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::BatchCreateMemoryResponse>> BatchCreateMemory(
      const net::Context& ctx, const v1::BatchCreateMemoryRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::BatchGetMemoryResponse>> BatchGetMemory(
      const net::Context& ctx, const v1::BatchGetMemoryRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::BatchDeleteMemoryResponse>> BatchDeleteMemory(
      const net::Context& ctx, const v1::BatchDeleteMemoryRequest& req) = 0;
  // Sends req as the only message and opens the stream of replies.
  virtual Result<std::unique_ptr<MemoryServiceRetrieveMemoryClientStream>> RetrieveMemory(
      const net::Context& ctx, const v1::RetrieveMemoryRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<MemoryServiceClient> NewMemoryServiceClient(net::RPCClient client);

}  // namespace velmora::api
