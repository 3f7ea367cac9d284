// The decision-model family: registration, reading, update and removal of
// decision models, and decision requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "api/decision_model_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/shared/ping_command.h"
#include "net/context.h"

namespace velmora::commands::decisionmodel {

// The DecisionModelService stub of the command's environment, whose calls
// have the given overall time limit (zero: none).
Result<std::unique_ptr<api::DecisionModelServiceClient>> decisionModelClient(
    cli::Command& cmd, std::chrono::nanoseconds limit);

// The one call wrapper of the family: no usage text from here on, the API
// key, the time limit (zero: no deadline), the call layer's wording with the
// action text and no retries, and the empty-reply check.
template <typename Resp, typename Req>
using decisionModelCall = std::function<Result<std::unique_ptr<Resp>>(
    api::DecisionModelServiceClient&, const net::Context&, const Req&)>;

Result<net::Context> decisionModelContext(cli::Command& cmd);
std::string decisionModelAction(std::string_view op);
Status decisionModelInvoke(const net::Context& ctx,
                           const std::function<Status(const net::Context&)>& call,
                           std::string_view op, const std::string& resourceID);

template <typename Resp, typename Req>
Result<std::unique_ptr<Resp>> invokeDecisionModel(cli::Command& cmd,
                                                  std::chrono::nanoseconds limit,
                                                  std::string_view op,
                                                  const std::string& resourceID, const Req& req,
                                                  const decisionModelCall<Resp, Req>& call) {
  cmd.SilenceUsage();
  auto ctx = decisionModelContext(cmd);
  if (!ctx) return std::unexpected(ctx.error());
  net::Context callCtx = limit.count() > 0 ? ctx->WithTimeout(limit) : *ctx;
  auto client_made = decisionModelClient(cmd, limit);
  if (!client_made) return std::unexpected(client_made.error());
  auto client = std::move(*client_made);
  std::unique_ptr<Resp> reply;
  auto st = decisionModelInvoke(
      callCtx,
      [&](const net::Context& c) -> Status {
        auto r = call(*client, c, req);
        if (!r) return std::unexpected(r.error());
        reply = std::move(*r);
        return Ok();
      },
      op, resourceID);
  if (!st) return std::unexpected(st.error());
  if (reply == nullptr) {
    return Failf("server returned an empty response to decision-model {}", op);
  }
  return reply;
}

// The message as JSON and a newline on cmd's output.
Status writeDecisionModelJSON(cli::Command& cmd, const google::protobuf::Message& msg);

// ---- decision requests ------------------------------------------------------------

inline constexpr size_t kMaxDecisionRequestBytes = 64u << 20;

// Reads the document from path ("-": cmd's standard input) within the size
// limit and decodes it as a DecisionRequest for the model: the model's
// identity only from the command line, unknown members refused.
Result<v1::DecisionRequest> readDecisionRequest(cli::Command& cmd, const std::string& rawID,
                                                const std::string& path);
std::unique_ptr<cli::Command> newDecisionModelDecideCommand();

}  // namespace velmora::commands::decisionmodel
