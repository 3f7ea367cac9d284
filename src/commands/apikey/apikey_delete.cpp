// `apikey delete`: revokes a key for good.
#include <memory>
#include <string>

#include "api/api_key_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/apikey/apikey_common.h"
#include "commands/shared/apikey_requests.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::apikey {
namespace {

// Hands the shared delete runner the request builder, the client method and the confirmation text.
// The 0 asks for no rate-limit retries, where get asks for 1. The confirmation text is fixed and
// the runner is not given the format.
Status runDeleteApiKey(Command& cmd, const apiKeyFormatFlags& f, const std::string& id) {
  return shared::RunDeleteByID(
      cmd, id, apiKeyCallByID("delete API key", 0), shared::ApiKeyClient,
      shared::buildDeleteApiKeyRequest, &api::ApiKeyServiceClient::DeleteApiKey,
      shared::DeletedText{.message = "API key {} deleted successfully\n",
                          .write_failed = "failed to write API-key deletion confirmation",
                          .system_reason = false},
      [&]() -> Status {
        // Only the error matters and the resolved name is dropped: an unknown format or both flags
        // together is still refused, as in the other verbs.
        auto format = resolveApiKeyFormat(cmd, f);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

}  // namespace

// args[0] relies on ExactArgs(1), and f is held by reference to the flags kept in the root
// command.
CommandPtr newDeleteCommand(const apiKeyFormatFlags& f) {
  return std::make_unique<Command>(Command::Spec{
      .use = "delete <api-key-id>",
      .short_help = "Delete an API key",
      .long_help = "Permanently revoke an API key by its UUID.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"ApiKeyService"}},
      .run = [&f](Command& c, const Args& args) { return runDeleteApiKey(c, f, args[0]); },
  });
}

}  // namespace velmora::commands::apikey
