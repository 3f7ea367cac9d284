// `apikey get`: one key's non-secret metadata.
#include <memory>
#include <string>

#include "api/api_key_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/apikey/apikey_common.h"
#include "commands/shared/apikey_requests.h"
#include "commands/shared/call.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::apikey {
namespace {

// The two callbacks share this local: the last one resolves the format and the first one prints
// with it, so the runner has to call the last one first. Capturing by reference works because both
// are used while this function is still on the stack.
Status runGetApiKey(Command& cmd, const apiKeyFormatFlags& f, const std::string& id) {
  Result<std::string> format;
  return shared::RunGetByID(
      cmd, id, apiKeyCallByID("get API key", 1), shared::ApiKeyClient,
      shared::buildGetApiKeyRequest, &api::ApiKeyServiceClient::GetApiKey,
      [&](const v1::GetApiKeyResponse& r) -> Status {
        // The getter returns a default instance when the field is unset, so its address is not
        // null and the null check in renderApiKeyMetadata would miss this case. Without the test
        // an empty reply would print as a key with blank fields.
        if (!r.has_api_key()) return Fail(shared::EmptyReply("get API key"));
        return apikey::renderApiKeyMetadata(cmd.Out(), &r.api_key(), *format);
      },
      [&]() -> Status {
        // Stored rather than just checked, unlike in delete, because the renderer dereferences it.
        format = resolveApiKeyFormat(cmd, f);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

}  // namespace

CommandPtr newGetCommand(const apiKeyFormatFlags& f) {
  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get <api-key-id>",
      .short_help = "Get complete non-secret API-key metadata",
      .long_help = "Get complete non-secret API-key metadata: subject, owner, authority mode,\n"
                   "ceiling rules, validity window, lifecycle and labels. The raw key is never "
                   "shown.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"ApiKeyService"}},
      .run = [&f](Command& c, const Args& args) { return runGetApiKey(c, f, args[0]); },
  });
  return get;
}

}  // namespace velmora::commands::apikey
