// `velmora embedder ...`: registration, reading, listing, update and removal
// of embedding model endpoints. Create, get, list and update have their own
// files; delete, only data on the shared record runners, is here, and what
// the verbs share sits in embedder_common.
#include <memory>
#include <string>

#include "api/embedder_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/embedder/embedder_common.h"
#include "commands/families.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/ping_command.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands {

namespace embedder {
namespace {

using cli::Args;
using cli::Command;

Status runDelete(Command& cmd, const std::string& arg) {
  return shared::RunDeleteByID(
      cmd, arg, embedderCall("you don't have permission to delete this embedder"), Client,
      shared::RequestWithID(&v1::DeleteEmbedderRequest::mutable_embedder_id),
      &api::EmbedderServiceClient::DeleteEmbedder,
      shared::DeletedText{.message = "Embedder {} deleted successfully\n"});
}

CommandPtr newDeleteCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "delete [embedder-id]",
      .short_help = "Delete an embedder",
      .long_help = "Delete an embedder from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"EmbedderService"}},
  });
  cmd->MutableSpec().run = [](Command& c, const Args& a) { return runDelete(c, a[0]); };
  return cmd;
}

}  // namespace
}  // namespace embedder

namespace {

using cli::Command;

}  // namespace

CommandPtr NewEmbedderCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "embedder",
      .short_help = commands::kEmbedderShortHelp,
      .long_help = "Create, get, list, update, and delete embedders in the Velmora service.",
  });
  group->AddCommand(embedder::newCreateCommand());
  group->AddCommand(embedder::newGetCommand());
  group->AddCommand(embedder::newListCommand());
  group->AddCommand(embedder::newUpdateCommand());
  group->AddCommand(embedder::newDeleteCommand());
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "embedder", "embedder-id", v1::ACCESS_POLICY_RESOURCE_KIND_EMBEDDER, false));
  group->AddCommand(shared::NewPingCommand("embedder", v1::TARGET_TYPE_EMBEDDER));
  return group;
}

}  // namespace velmora::commands
