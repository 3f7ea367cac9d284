// `velmora embedder get`.
#include <memory>
#include <string>

#include "api/embedder_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/embedder/embedder_common.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::embedder {
namespace {

using cli::Args;
using cli::Command;

// Fetches one embedder and writes it as JSON. includeCredentials is used twice: in the request, to
// ask the server for the credentials, and again when the reply is written. Both lambdas capture it
// by reference, so they must not be used after this function returns.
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

}  // namespace

CommandPtr newGetCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "get [embedder-id]",
      .short_help = "Get embedder details",
      .long_help = "Get details for a specific embedder by its ID.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"EmbedderService"}},
  });
  // Kept with the command because both the flag and the run lambda refer to it after this function
  // returns.
  auto& include = cmd->Keep<bool>();
  cmd->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires "
                       "READ_EMBEDDER_CREDENTIALS; output may expose secrets)");
  cmd->MutableSpec().run = [&include](Command& c, const Args& a) {
    // ExactArgs(1) has already refused other argument counts, so a[0] exists.
    return runGet(c, include, a[0]);
  };
  return cmd;
}

}  // namespace velmora::commands::embedder
