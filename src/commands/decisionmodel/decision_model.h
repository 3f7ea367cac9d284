// The decision-model family: registration, reading, update and removal of
// decision models, and decision requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/shared/call.h"
#include "velmora/v1/decision_model.pb.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::api {
class DecisionModelServiceClient;
}  // namespace velmora::api

namespace velmora::commands::shared {
struct RecordCall;
}  // namespace velmora::commands::shared

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora::commands::decisionmodel {

// The DecisionModelService stub of the command's environment, whose calls
// have the given overall time limit (zero: none).
Result<std::unique_ptr<api::DecisionModelServiceClient>> decisionModelClient(
    cli::Command& cmd, std::chrono::nanoseconds limit);

// The family's call data: no usage text from here on, the API key before
// the client, the time limit (zero: no deadline), the call layer's wording
// with the action text and no retries, and the reply required.
shared::CallSpec decisionModelCallSpec(std::string_view op, std::chrono::nanoseconds limit,
                                       const std::string& resourceID = "");

template <typename Resp, typename Req>
using decisionModelCall = std::function<Result<std::unique_ptr<Resp>>(
    api::DecisionModelServiceClient&, const net::Context&, const Req&)>;

// The call through the shared call seam with the family's data.
template <typename Resp, typename Req>
Result<std::unique_ptr<Resp>> invokeDecisionModel(cli::Command& cmd, std::chrono::nanoseconds limit,
                                                  std::string_view op,
                                                  const std::string& resourceID, const Req& req,
                                                  const decisionModelCall<Resp, Req>& call) {
  return shared::Call(
      cmd, decisionModelCallSpec(op, limit, resourceID),
      [limit](cli::Command& c) { return decisionModelClient(c, limit); }, call, req);
}

// The time limit of the family's record calls.
inline constexpr std::chrono::nanoseconds kCallLimit = std::chrono::seconds(30);

// A get or delete by ID: the family's call data, and its stub with the
// record calls' time limit.
shared::RecordCall decisionModelCallByID(std::string_view op);
Result<std::unique_ptr<api::DecisionModelServiceClient>> decisionModelClientByID(cli::Command& cmd);

// The prefix of the provider enum's names.
inline constexpr std::string_view kProviderPrefix = "DECISION_MODEL_PROVIDER_TYPE_";

// The provider a --provider value names (pav, seno or drux).
Result<v1::DecisionModelProviderType> parseDecisionModelProvider(std::string_view text);

std::unique_ptr<cli::Command> newDecisionModelWriteCommand(bool update);
std::unique_ptr<cli::Command> newDecisionModelGetCommand();
std::unique_ptr<cli::Command> newDecisionModelListCommand();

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
