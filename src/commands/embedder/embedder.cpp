// `velmora embedder ...`: registration, reading, listing, update and removal
// of embedding model endpoints. Create, list and update have their own files;
// get and delete run on the shared record runners here, and what the verbs
// share sits in embedder_common.
#include <memory>
#include <string>

#include "api/embedder_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/embedder/embedder_common.h"
#include "commands/families.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/ping_command.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands {

namespace embedder {
namespace {

using cli::Args;
using cli::Command;

Status runGet(Command& cmd, bool includeCredentials, const std::string& arg) {
  return shared::RunGetByID(
      cmd, arg, embedderCall("you don't have permission to access this embedder"), Client,
      shared::RequestWithID(
          &v1::GetEmbedderRequest::mutable_embedder_id,
          [&](v1::GetEmbedderRequest& req) { req.set_include_credentials(includeCredentials); }),
      &api::EmbedderServiceClient::GetEmbedder, [&](const v1::Embedder& e) {
        return shared::writeProviderGetJSON(cmd, e, includeCredentials);
      });
}

Status runDelete(Command& cmd, const std::string& arg) {
  return shared::RunDeleteByID(
      cmd, arg, embedderCall("you don't have permission to delete this embedder"), Client,
      shared::RequestWithID(&v1::DeleteEmbedderRequest::mutable_embedder_id),
      &api::EmbedderServiceClient::DeleteEmbedder,
      shared::DeletedText{.message = "Embedder {} deleted successfully\n"});
}

CommandPtr newGetCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "get [embedder-id]",
      .short_help = "Get embedder details",
      .long_help = "Get details for a specific embedder by its ID.",
      .args = cli::ExactArgs(1),
  });
  auto& include = cmd->Keep<bool>();
  cmd->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires "
                       "READ_EMBEDDER_CREDENTIALS; output may expose secrets)");
  cmd->MutableSpec().run = [&include](Command& c, const Args& a) {
    return runGet(c, include, a[0]);
  };
  return cmd;
}

CommandPtr newDeleteCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "delete [embedder-id]",
      .short_help = "Delete an embedder",
      .long_help = "Delete an embedder from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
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
      .short_help = "Manage Velmora embedders",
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
