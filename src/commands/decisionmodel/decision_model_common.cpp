// What the decision-model commands share: the stub, the call data, the JSON
// output and the provider names.
#include "commands/decisionmodel/decision_model.h"

#include <ostream>

#include <fmt/format.h>

#include "api/decision_model_service.h"
#include "api/record_json.h"
#include "base/text.h"
#include "commands/shared/access_vocabulary.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"

namespace velmora::commands::decisionmodel {

using cli::Args;
using cli::Command;
using std::chrono::nanoseconds;

Result<std::unique_ptr<api::DecisionModelServiceClient>> decisionModelClient(Command& cmd,
                                                                             nanoseconds limit) {
  // A limit of zero means the call has no deadline, but connecting still needs a bound and gets
  // the default request timeout. A positive limit, such as 30 seconds, is used for both.
  const nanoseconds dial = limit.count() > 0 ? limit : net::kDefaultRequestTimeout;
  return env::Of(cmd).Client(api::NewDecisionModelServiceClient, dial, limit);
}

namespace {

// Words the action for messages. "delete" becomes "delete decision model"; list needs a plural and
// decide a different phrase, so they are handled first.
std::string decisionModelAction(std::string_view op) {
  if (op == "list") return "list decision models";
  if (op == "decide") return "request decisions from decision model";
  return fmt::format("{} decision model", op);
}

}  // namespace

// The verb drives three settings: the action text, whether an empty record is refused, and the
// message for an empty reply.
shared::CallSpec decisionModelCallSpec(std::string_view op, std::chrono::nanoseconds limit,
                                       const std::string& resourceID) {
  return {.options = {.Operation = decisionModelAction(op),
                      .Resource = "decision model",
                      .ResourceID = resourceID,
                      .MaxRateLimitRetries = 0},
          .order = shared::CallOrder::kKeyFirst,
          .timeout = limit,
          .require_reply = true,
          // A created record with nothing in it is as empty as no reply.
          .require_record = op == "create",
          .empty_reply = fmt::format("server returned an empty response to decision-model {}", op)};
}

// The ID is known only at run time, so options is a callback that rebuilds them with the argument,
// while call is built without one. The callback holds op as a view, so the text behind it must
// outlive the result; a string literal does.
shared::RecordCall decisionModelCallByID(std::string_view op) {
  return {.invalid_id = "decision model ID must be a UUID",
          .options =
              [op](const std::string& arg) {
                return decisionModelCallSpec(op, kCallLimit, arg).options;
              },
          .call = decisionModelCallSpec(op, kCallLimit)};
}

Result<std::unique_ptr<api::DecisionModelServiceClient>> decisionModelClientByID(Command& cmd) {
  return decisionModelClient(cmd, kCallLimit);
}

// A failed conversion returns before anything reaches the output.
Status writeDecisionModelJSON(Command& cmd, const google::protobuf::Message& msg) {
  auto json = api::formatProtoMessageAsJSON(msg);
  if (!json) return std::unexpected(json.error());
  cmd.Out() << *json << "\n";
  if (!cmd.Out()) return Fail("write error");
  return Ok();
}

Result<v1::DecisionModelProviderType> parseDecisionModelProvider(std::string_view text) {
  std::string name = shared::normalizeEnumToken(text);
  // The prefix is removed if present and added again below, so the short and the full enum name
  // lead to the same lookup.
  if (std::string_view(name).starts_with(kProviderPrefix)) name.erase(0, kProviderPrefix.size());
  v1::DecisionModelProviderType value{};
  // The UNSPECIFIED name is a real enum member that parses successfully, so it has to be refused
  // separately. The error quotes the text as the user typed it, not the normalized form.
  if (!v1::DecisionModelProviderType_Parse(std::string(kProviderPrefix) + name, &value) ||
      value == v1::DECISION_MODEL_PROVIDER_TYPE_UNSPECIFIED) {
    return Failf("invalid --provider {}; choose pav, seno, or drux", base::Quote(text));
  }
  return value;
}

}  // namespace velmora::commands::decisionmodel
