// `velmora llm ...`: registration, reading, listing, update and removal of
// large-language-model endpoints.
#include <utility>

#include "base/error.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/llm/llm_common.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/ping_command.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;

}  // namespace

CommandPtr NewLLMCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "llm",
      .short_help = "Manage Velmora LLMs",
      .long_help = "Create, get, list, update, and delete LLMs in the Velmora service.",
  });
  group->AddCommand(llm::newCreateCommand());

  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get <llm-id>",
      .short_help = "Get an LLM by ID",
      .long_help = "Retrieve detailed information about a specific LLM by its ID.",
      .example = "  velmora llm get 6e1d4c2b-9a7f-4b3e-8d15-3c2a1b0f9e87",
      .args = cli::ExactArgs(1),
  });
  auto& include = get->Keep<bool>();
  get->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires READ_LLM_CREDENTIALS; "
                       "output may expose secrets)");
  get->MutableSpec().run = [&include](Command& c, const Args& a) {
    return llm::runGet(c, include, a[0]);
  };
  group->AddCommand(std::move(get));

  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List LLMs",
      .long_help = "List all LLMs or filter by provider type, owner, or labels.",
      .example = "  velmora llm list\n"
                 "  velmora llm list --provider-type OPENAI\n"
                 "  velmora llm list --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
                 "  velmora llm list --label env=prod --label team=ml\n"
                 "  velmora llm list --format json\n"
                 "  velmora llm list --quiet",
  });
  auto& lo = list->Keep<llm::listOptions>();
  list->Flags().StringSliceVar(&lo.labels, "label", "l", {},
                               "Filter LLMs by label in key=value format (can be specified "
                               "multiple times)");
  list->Flags().StringVar(&lo.providerType, "provider-type", "p", "",
                          "Filter LLMs by provider type");
  list->Flags().StringVar(&lo.owner, "owner", "o", "", "Filter LLMs by owner ID (UUID)");
  shared::AddFormatFlag(list->Flags(), lo.format, llm::kLLMListFormat);
  list->Flags().BoolVar(&lo.noTrunc, "no-trunc", "", false, "Do not truncate output values");
  list->Flags().BoolVar(&lo.quiet, "quiet", "q", false, "Output only LLM IDs");
  list->MutableSpec().run = [&lo](Command& c, const Args&) { return llm::runList(c, lo); };
  group->AddCommand(std::move(list));

  group->AddCommand(llm::newUpdateCommand());
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete <llm-id>",
      .short_help = "Delete an LLM",
      .long_help = "Delete an LLM by its ID.",
      .example = "  velmora llm delete 6e1d4c2b-9a7f-4b3e-8d15-3c2a1b0f9e87",
      .args = cli::ExactArgs(1),
      .run = [](Command& c, const Args& a) { return llm::runDelete(c, a[0]); },
  }));
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "llm", "llm-id", v1::ACCESS_POLICY_RESOURCE_KIND_LLM, false));
  group->AddCommand(shared::NewPingCommand("LLM", v1::TARGET_TYPE_LLM));
  return group;
}

}  // namespace velmora::commands
