// `apikey update`: a key's status or labels.
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include "cli/flags.h"

#include <fmt/format.h>

#include "api/api_key_service.h"
#include "api/record_json.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/apikey/apikey_common.h"
#include "commands/shared/apikey_requests.h"
#include "commands/shared/call.h"
#include "net/call.h"

namespace velmora::commands::apikey {
namespace {

// Targets of the command's flags, filled in by parsing before runUpdateApiKey reads them.
struct apiKeyUpdateOptions {
  std::string status;
  std::vector<std::string> labels;
  std::string labelStrategy = "replace";
};

Status renderUpdatedApiKey(std::ostream& out, const v1::ApiKey* key, const std::string& format) {
  if (key == nullptr) return Fail("update API-key response did not contain metadata");
  const v1::ApiKey& k = *key;
  if (format == "table") {
    out << "API KEY UPDATED SUCCESSFULLY\n"
        << fmt::format(
               "API Key ID:    {}\nKey Prefix:    {}\nStatus:        {}\nAuthority Mode: {}\n"
               "Updated At:    {}\n",
               base::formatUUID(k.api_key_id()), base::EscapeCell(k.key_prefix()),
               statusName(k.status()), shortApiKeyAuthorityMode(k.authority_mode()),
               timeOf(k, k.has_updated_at(), k.updated_at()));
    VELMORA_TRY(wrote(out, "failed to write API-key update response"));
    return writeSortedLabels(out, k.labels());
  }
  if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(k);
    if (!json) return WrapErr("error formatting response as JSON", json.error());
    out << *json << "\n";
  } else if (format == "simple") {
    out << fmt::format("API Key Updated: {}\nStatus: {}\n", base::formatUUID(k.api_key_id()),
                       statusName(k.status()));
  } else {
    return Failf("unsupported API-key output format {}", base::Quote(format));
  }
  return wrote(out, "failed to write API-key update response");
}

// Builds the request and resolves the format before the call, so bad labels, a bad ID or a bad
// format that those steps reject cannot leave the key changed on the server. The first error ends
// the run.
Status runUpdateApiKey(Command& cmd, const apiKeyFormatFlags& f, const apiKeyUpdateOptions& o,
                       const std::string& id) {
  // Either flag counts as touching the labels. With --label-strategy replace alone the list is
  // empty, yet the user means to clear the map; without this flag that would look the same as
  // giving no label options at all.
  const bool labelsSet = cmd.Changed("label") || cmd.Changed("label-strategy");
  auto req = shared::buildUpdateApiKeyRequest(id, o.status, o.labels, o.labelStrategy, labelsSet);
  if (!req) return std::unexpected(req.error());
  auto format = resolveApiKeyFormat(cmd, f);
  if (!format) return std::unexpected(format.error());
  net::Options opts{.Operation = "update API key", .Resource = "API key", .ResourceID = id};
  // The request is passed by reference after the client factory and the stub method to call on it.
  // A reply is required, as the renderer needs a key to show.
  auto resp = shared::Call(
      cmd,
      {.options = std::move(opts), .order = shared::CallOrder::kKeyFirst, .require_reply = true},
      shared::ApiKeyClient, &api::ApiKeyServiceClient::UpdateApiKey, *req);
  if (!resp) return std::unexpected(resp.error());
  // The renderer takes a plain pointer and the reply keeps ownership, so resp must live until
  // rendering is done.
  return apikey::renderUpdatedApiKey(cmd.Out(), resp->get(), *format);
}

}  // namespace

// The run callback keeps a reference to f, so the format flags must outlive the returned command.
CommandPtr newUpdateCommand(const apiKeyFormatFlags& f) {
  auto update = std::make_unique<Command>(Command::Spec{
      .use = "update <api-key-id>",
      .short_help = "Update an API key",
      .long_help =
          "Update an API key's status or labels.\n"
          "\n"
          "Omitting the label flags keeps the current labels. One or more --label flags with\n"
          "--label-strategy replace replace the complete label map, while merge keeps labels\n"
          "the command does not name. --label-strategy replace without any --label clears all\n"
          "labels. An empty merge is rejected because it would not change the key.",
      .example = "  # Deactivate a key\n"
                 "  velmora apikey update <api-key-id> --status INACTIVE\n"
                 "\n"
                 "  # Replace all labels with two new ones\n"
                 "  velmora apikey update <api-key-id> --label env=prod --label team=search\n"
                 "\n"
                 "  # Change one label and keep the others\n"
                 "  velmora apikey update <api-key-id> --label-strategy merge --label env=dev\n"
                 "\n"
                 "  # Clear all labels\n"
                 "  velmora apikey update <api-key-id> --label-strategy replace",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"ApiKeyService"}},
  });
  {
    // The options are stored with the command, not on this stack frame: the flag parser writes to
    // them and the run callback reads them after this function has returned.
    apiKeyUpdateOptions& o = update->Keep<apiKeyUpdateOptions>();
    auto& fl = update->Flags();
    fl.StringVar(&o.status, "status", "", "", "Status of the API key (ACTIVE or INACTIVE)");
    fl.StringSliceVar(&o.labels, "label", "l", {}, "Label key=value (repeatable)");
    // The default repeats the initial value in apiKeyUpdateOptions, and the two should stay equal.
    // It makes --label env=prod alone a replacement: the label flag has changed, and the strategy
    // is still "replace".
    fl.StringVar(&o.labelStrategy, "label-strategy", "", "replace",
                 "Label update strategy: replace or merge (replace with no --label clears all "
                 "labels)");
    // args[0] is present because ExactArgs(1) admits exactly one argument.
    update->MutableSpec().run = [&f, &o](Command& c, const Args& args) {
      return runUpdateApiKey(c, f, o, args[0]);
    };
  }
  return update;
}

}  // namespace velmora::commands::apikey
