// `decision-model get`.
#include <memory>

#include "api/decision_model_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/decisionmodel/decision_model.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::decisionmodel {

using cli::Args;
using cli::Command;

std::unique_ptr<Command> newDecisionModelGetCommand() {
  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get <decision-model-id>",
      .short_help = "Get a decision model and its capabilities",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"DecisionModelService"}},
  });
  // Held by the command because run reads it later, after the flags have been parsed. Capturing
  // the value instead of the reference would freeze it before parsing.
  auto& include = get->Keep<bool>();
  get->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Show stored credentials in the output; requires "
                       "READ_DECISION_MODEL_CREDENTIALS");
  get->MutableSpec().run = [&include](Command& c, const Args& a) {
    // Hands the shared runner the raw ID, the request builder, the service method and the printer.
    // The ID goes in through the mutable_decision_model_id accessor, and the inner lambda then
    // adds the one extra field. Both inner lambdas borrow locals of run, so they are good only
    // during this call.
    return shared::RunGetByID(
        c, a[0], decisionModelCallByID("get"), decisionModelClientByID,
        shared::RequestWithID(
            &v1::GetDecisionModelRequest::mutable_decision_model_id,
            [&](v1::GetDecisionModelRequest& req) { req.set_include_credentials(include); }),
        &api::DecisionModelServiceClient::GetDecisionModel,
        [&](const v1::DecisionModel& m) { return writeDecisionModelJSON(c, m); });
  };
  return get;
}

}  // namespace velmora::commands::decisionmodel
