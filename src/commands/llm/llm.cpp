// `velmora llm ...`: registration, reading, listing, update and removal of
// large-language-model endpoints. The table of its verbs, and delete, which
// is only data on the shared runners.
#include <memory>
#include <utility>

#include "api/llm_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/families.h"
#include "commands/llm/llm_common.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/ping_command.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;

}  // namespace

// Puts together the `llm` group. The verbs with flags of their own come from constructors declared
// in llm_common.h, delete is described in place, and the access-policy and ping subcommands are
// shared constructors given the LLM kind.
CommandPtr NewLLMCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "llm",
      .short_help = commands::kLLMShortHelp,
      .long_help = "Create, get, list, update, and delete LLMs in the Velmora service.",
  });
  group->AddCommand(llm::newCreateCommand());
  group->AddCommand(llm::newGetCommand());
  group->AddCommand(llm::newListCommand());
  group->AddCommand(llm::newUpdateCommand());
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete <llm-id>",
      .short_help = "Delete an LLM",
      .long_help = "Delete an LLM by its ID.",
      .example = "  velmora llm delete 6e1d4c2b-9a7f-4b3e-8d15-3c2a1b0f9e87",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"LLMService"}},
      .run =
          [](Command& c, const Args& a) {
            // ExactArgs(1) above guarantees that a[0] exists. The shared runner is given the
            // pieces that differ per record type: the error texts, the client factory, the
            // request's ID field, the client method and the success text, whose {} takes the ID.
            return shared::RunDeleteByID(
                c, a[0], llm::llmCall("delete LLM", "you don't have permission to delete this LLM"),
                llm::llmClient, shared::RequestWithID(&v1::DeleteLLMRequest::mutable_llm_id),
                &api::LLMServiceClient::DeleteLLM,
                shared::DeletedText{.message = "LLM {} deleted successfully!\n"});
          },
  }));
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "llm", "llm-id", v1::ACCESS_POLICY_RESOURCE_KIND_LLM, false));
  // The shared ping subcommand is told its target by the label and the target type, so those two
  // must name the same kind.
  group->AddCommand(shared::NewPingCommand("LLM", v1::TARGET_TYPE_LLM));
  return group;
}

}  // namespace velmora::commands
