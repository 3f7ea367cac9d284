/*
 * Adapts the memory-service stub to the small client interface that the pipeline calls, and gives
 * the pipeline's stages one way to report events. Requests and results pass through the adapter
 * unchanged.
 */
#include <utility>

#include "api/memory_service.h"
#include "commands/memory/batch_shared.h"
#include "net/context.h"

namespace velmora::commands::memory {
namespace {

class stubBatchClient : public batchMemoryClient {
 public:
  explicit stubBatchClient(std::shared_ptr<api::MemoryServiceClient> c) : c_(std::move(c)) {}
  Result<std::unique_ptr<v1::BatchCreateMemoryResponse>> BatchCreateMemory(
      const net::Context& ctx, const v1::BatchCreateMemoryRequest& req) override {
    return c_->BatchCreateMemory(ctx, req);
  }
  Result<std::unique_ptr<v1::BatchGetMemoryResponse>> BatchGetMemory(
      const net::Context& ctx, const v1::BatchGetMemoryRequest& req) override {
    return c_->BatchGetMemory(ctx, req);
  }

 private:
  // Shared ownership keeps the stub alive for as long as the adapter is held.
  std::shared_ptr<api::MemoryServiceClient> c_;
};

}  // namespace

std::shared_ptr<batchMemoryClient> newBatchMemoryClient(
    std::shared_ptr<api::MemoryServiceClient> client) {
  return std::make_shared<stubBatchClient>(std::move(client));
}

void emitEvent(const net::Context& ctx, eventQueue* ch, tui::Msg event) {
  // Checked here so that callers can pass the raw pointer of an unset queue without a test of
  // their own.
  if (ch == nullptr) return;
  (void)ch->Put(ctx, std::move(event));
}

}  // namespace velmora::commands::memory
