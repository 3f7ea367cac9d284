// `velmora decision-model ...`: decision models at Pav, Seno and Drux. The
// table of its verbs, and delete, which is only data on the shared runners.
#include "commands/decisionmodel/decision_model.h"
#include "commands/families.h"

#include <utility>

#include "api/decision_model_service.h"
#include "cli/command.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/ping_command.h"
#include "commands/shared/record_runners.h"
#include "velmora/v1/ping.pb.h"

namespace velmora::commands::decisionmodel {

using cli::Args;
using cli::Command;

namespace {

// Assembles the family's command tree. Most verbs come from their own factory functions, delete is
// described in place, and the access-policy and ping commands come from shared factories that are
// given this family's resource kind and target type.
std::unique_ptr<Command> newDecisionModelGroup() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "decision-model",
      .short_help = commands::kDecisionModelShortHelp,
      .long_help = "Velmora connects to Pav, Seno and Drux decision models. 'create' registers a\n"
                   "model, 'get' shows its settings and the question types it supports, and\n"
                   "'decide' sends a decision request. Credentials are shown only with\n"
                   "'get --include-credentials'.",
  });
  // One factory makes both writing verbs; its argument is the update switch, so false gives create
  // and true gives update.
  group->AddCommand(newDecisionModelWriteCommand(false));
  group->AddCommand(newDecisionModelWriteCommand(true));
  group->AddCommand(newDecisionModelGetCommand());
  group->AddCommand(newDecisionModelListCommand());
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete <decision-model-id>",
      .short_help = "Remove a decision model from Velmora",
      .long_help = "Remove a decision model's connection settings from Velmora. The model at the\n"
                   "provider is unchanged.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"DecisionModelService"}},
      .run =
          [](Command& c, const Args& a) {
            // Delete supplies only the varying parts: the call data with its invalid-ID message, a
            // stub factory with the 30-second record limit, the request field that takes the ID,
            // the stub method, and the text to print. A new verb by ID can follow the same
            // pattern.
            return shared::RunDeleteByID(
                c, a[0], decisionModelCallByID("delete"), decisionModelClientByID,
                shared::RequestWithID(&v1::DeleteDecisionModelRequest::mutable_decision_model_id),
                &api::DecisionModelServiceClient::DeleteDecisionModel,
                shared::DeletedText{.message = "Decision model deleted: {}\n"});
          },
  }));
  group->AddCommand(newDecisionModelDecideCommand());
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "decision-model", "decision-model-id", v1::ACCESS_POLICY_RESOURCE_KIND_DECISION_MODEL,
      false));
  group->AddCommand(shared::NewPingCommand("decision model", v1::TARGET_TYPE_DECISION_MODEL));
  return group;
}

}  // namespace
}  // namespace velmora::commands::decisionmodel

namespace velmora::commands {

// Callers outside the family reach it through this function, since the builder is local to this
// source.
CommandPtr NewDecisionModelCommand() { return decisionmodel::newDecisionModelGroup(); }

}  // namespace velmora::commands
