#include "commands/memory/batch_upload.h"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/interrupt.h"
#include "base/thread.h"
#include "base/uuid.h"
#include "commands/memory/batch_log.h"
#include "commands/memory/batch_shared.h"
#include "commands/shared/call.h"
#include "commands/shared/rpc_errors.h"
#include "net/call.h"

namespace velmora::commands::memory {
namespace {

std::string InvalidIDText(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return "<invalid-uuid:" + hex + ">";
}

}  // namespace

Status processBatch(const net::Context& ctx, const batchPipelineConfig& cfg, uploadBatch batch) {
  eventQueue* events = cfg.eventCh.get();
  if (cfg.dryRun) {
    emitEvent(ctx, events, batchUploadResultMsg{static_cast<int>(batch.files.size()), {}, {}});
    return Ok();
  }
  // A message is not safe against memory running out while it is filled in
  // (a map or a oneof half written cannot be destroyed): a request left half
  // built that way is never destroyed but let go, and the failure goes on as
  // an exception.
  auto owned = std::make_unique<v1::BatchCreateMemoryRequest>();
  v1::BatchCreateMemoryRequest& req = *owned;
  try {
    for (auto& f : batch.files) {
      v1::CreateMemoryRequest* r = req.add_requests();
      r->set_space_id(cfg.spaceID);
      // The content moves into the request: a file is never held twice.
      r->set_original_content(std::move(f.content));
      r->set_content_type(f.mimeType);
      r->set_extract_page_images(cfg.extractPageImages);
      if (cfg.chunkingConfig) *r->mutable_chunking_config() = *cfg.chunkingConfig;
      (*r->mutable_metadata()->mutable_fields())["filename"].set_string_value(f.relPath);
    }
  } catch (...) {
    (void)owned.release();
    throw;
  }
  // A missing key ends the stage; a failed call fails the batch's files.
  const shared::CallSpec spec{.options = {.Operation = "create memories",
                                          .Resource = "space",
                                          .ResourceID = cfg.spaceIDText,
                                          .MaxRateLimitRetries = 1}};
  if (auto key = shared::CallKey(cfg.settings, spec); !key) return Fail(key.error());
  auto resp = shared::CallWith(cfg.settings, ctx, spec, *cfg.client,
                               &batchMemoryClient::BatchCreateMemory, req);
  req.Clear();  // the contents are not needed any more

  batchUploadResultMsg result;
  if (!resp) {
    std::string reason = resp.error().message();
    if (cfg.stopReason && ctx.Done() && !base::Interrupted()) {
      if (auto why = cfg.stopReason->Get()) reason = why->message();
    }
    for (const auto& f : batch.files) {
      result.failures.push_back({f.path, reason});
      if (cfg.logger) cfg.logger->Log("FAILED", f.path, reason);
    }
    emitEvent(ctx, events, std::move(result));
    return Ok();
  }
  const auto& results = (*resp)->results();
  for (size_t i = 0; i < batch.files.size(); ++i) {
    const batchFile& f = batch.files[i];
    const v1::MemoryOrStatus* r =
        i < static_cast<size_t>(results.size()) ? &results[static_cast<int>(i)] : nullptr;
    if (r != nullptr && r->has_memory()) {
      const v1::Memory& m = r->memory();
      trackedMemory t;
      auto text = base::uuidBytesToString(m.memory_id());
      t.validID = text.has_value();
      t.idStr = text ? *text : InvalidIDText(m.memory_id());
      t.idBytes = m.memory_id();
      t.status = m.processing_status();
      t.path = f.path;
      if (cfg.logger) cfg.logger->Log("OK", f.path, t.idStr);
      result.memoryIDs.push_back(std::move(t));
      ++result.successCount;
    } else if (r != nullptr && r->has_status()) {
      std::string reason = r->status().message();
      if (r->status().details_size() > 0) {
        reason = fmt::format("{} ({})", reason, r->status().details(0).type_url());
      }
      if (cfg.logger) cfg.logger->Log("FAILED", f.path, reason);
      result.failures.push_back({f.path, std::move(reason)});
    } else {
      // No result for this file: it is a failure, never silently lost.
      if (cfg.logger) cfg.logger->Log("FAILED", f.path, kNoResultReason);
      result.failures.push_back({f.path, kNoResultReason});
    }
  }
  if (!result.memoryIDs.empty() && cfg.pollerInputCh) {
    (void)cfg.pollerInputCh->Put(ctx, result.memoryIDs);
  }
  emitEvent(ctx, events, std::move(result));
  return Ok();
}

}  // namespace velmora::commands::memory
