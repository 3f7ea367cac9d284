/*
 * Supplies the reranker verbs with a service client and with call options whose error texts name
 * the record; rerankerCall defers rerankerOptions until a shared runner has the ID argument.
 */
#include "commands/reranker/reranker_common.h"

#include <fmt/format.h>

#include "api/reranker_service.h"
#include "env/env.h"
#include "net/rpc_client.h"

namespace velmora::commands::reranker {

Result<std::unique_ptr<api::RerankerServiceClient>> rerankerClient(Command& cmd) {
  return env::Of(cmd).Client(api::NewRerankerServiceClient);
}

net::Options rerankerOptions(const char* op, const std::string& arg, const char* denied) {
  net::Options opts{
      .Operation = op, .Resource = "reranker", .ResourceID = arg, .MaxRateLimitRetries = 1};
  // An empty arg stands for a call about no single record, such as list. Neither message is set
  // then, and denied goes unused.
  if (!arg.empty()) {
    opts.Messages[net::CodeNotFound] =
        net::FixedMessage(fmt::format("reranker not found: {}", arg));
    opts.Messages[net::CodePermissionDenied] = net::FixedMessage(denied);
  }
  return opts;
}

shared::RecordCall rerankerCall(const char* op, const char* denied) {
  // The lambda keeps op and denied as bare pointers, so both strings must outlive the returned
  // RecordCall. String literals do.
  return {.invalid_id = "invalid reranker ID", .options = [op, denied](const std::string& arg) {
            return rerankerOptions(op, arg, denied);
          }};
}

}  // namespace velmora::commands::reranker
