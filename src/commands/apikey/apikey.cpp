// `apikey create|get|list|update|delete`: the server's API keys. The requests
// are built by the shared API-key builders; create, list and update have their
// own files, and what they print sits in apikey_common.
#include <memory>
#include <utility>

#include "api/api_key_service.h"
#include "cli/flags.h"
#include "commands/apikey/apikey_common.h"
#include "commands/families.h"
#include "commands/shared/apikey_requests.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/record_runners.h"
#include "net/call.h"

namespace velmora::commands {
namespace apikey {
namespace {

// A get or delete by ID: the call layer's texts for an API key.
shared::RecordCall apiKeyCallByID(const char* op, int retries) {
  return {.options =
              [op, retries](const std::string& id) {
                return net::Options{.Operation = op,
                                    .Resource = "API key",
                                    .ResourceID = id,
                                    .MaxRateLimitRetries = retries};
              },
          .call = {.order = shared::CallOrder::kKeyFirst, .require_reply = true}};
}

Status runGetApiKey(Command& cmd, const apiKeyFormatFlags& f, const std::string& id) {
  Result<std::string> format;
  return shared::RunGetByID(
      cmd, id, apiKeyCallByID("get API key", 1), shared::ApiKeyClient,
      shared::buildGetApiKeyRequest, &api::ApiKeyServiceClient::GetApiKey,
      [&](const v1::GetApiKeyResponse& r) -> Status {
        if (!r.has_api_key()) return Fail(shared::EmptyReply("get API key"));
        return apikey::renderApiKeyMetadata(cmd.Out(), &r.api_key(), *format);
      },
      [&]() -> Status {
        format = resolveApiKeyFormat(cmd, f);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

Status runDeleteApiKey(Command& cmd, const apiKeyFormatFlags& f, const std::string& id) {
  return shared::RunDeleteByID(
      cmd, id, apiKeyCallByID("delete API key", 0), shared::ApiKeyClient,
      shared::buildDeleteApiKeyRequest, &api::ApiKeyServiceClient::DeleteApiKey,
      shared::DeletedText{.message = "API key {} deleted successfully\n",
                          .write_failed = "failed to write API-key deletion confirmation",
                          .system_reason = false},
      [&]() -> Status {
        auto format = resolveApiKeyFormat(cmd, f);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

}  // namespace
}  // namespace apikey

apiKeyCommandSet newApiKeyCommands() {
  using namespace apikey;
  apiKeyCommandSet set;
  set.root = std::make_unique<Command>(Command::Spec{
      .use = "apikey",
      .short_help = "Manage Velmora API keys",
      .long_help = "Create, inspect, list, update, and delete API keys in the Velmora service.",
  });
  Command& root = *set.root;
  apiKeyFormatFlags& f = root.Keep<apiKeyFormatFlags>();
  shared::AddFormatFlag(root.PersistentFlags(), f.format, kApiKeyFormat);
  root.PersistentFlags()
      .StringVar(&f.legacyOutput, "output", "", "", "Legacy alias for --format")
      .hidden = true;

  // create
  auto create = std::make_unique<Command>(Command::Spec{
      .use = "create",
      .short_help = "Create a new API key",
      .long_help =
          "Create a new API key.\n"
          "\n"
          "INHERIT_SUBJECT keys follow the subject principal's live authority. SCOPED keys\n"
          "further restrict that authority to the repeatable --ceiling rules supplied at\n"
          "issuance. A scoped issuing key may create only scoped children whose ceiling\n"
          "exceeds neither the subject's live authority nor the issuing key's effective\n"
          "authority.",
      .example =
          "  # Create a key with a client-provided UUID and a label\n"
          "  velmora apikey create --id 2f1c7a9e-4b8d-4e6f-9a3c-5d7e8f901234 --label env=dev\n"
          "\n"
          "  # Create a key that explicitly inherits the current principal's authority\n"
          "  velmora apikey create --authority-mode inherit-subject --label env=prod\n"
          "\n"
          "  # Create a scoped key for a service identity\n"
          "  velmora apikey create --subject <service-identity-id> --authority-mode scoped \\\n"
          "    --ceiling READ_SPACE:EXACT:SPACE:<space-id> \\\n"
          "    --ceiling READ_MEMORY:DIRECT_MEMBERS_OF:SPACE:<space-id>",
      .args = cli::NoArgs(),
  });
  {
    apiKeyCreateOptions& o = create->Keep<apiKeyCreateOptions>();
    auto& fl = create->Flags();
    fl.StringVar(&o.id, "id", "", "",
                 "Optional: Client-provided UUID for the API key (16 bytes). Server generates if "
                 "omitted.");
    fl.StringSliceVar(&o.labels, "label", "l", {}, "Label key=value (repeatable)");
    fl.StringVar(&o.subject, "subject", "", "",
                 "Principal UUID authenticated by the key (defaults to the current principal)");
    fl.StringVar(&o.authorityMode, "authority-mode", "", "",
                 "Authority mode: inherit-subject or scoped (defaults to inherit-subject)");
    fl.StringSliceVar(&o.ceiling, "ceiling", "", {},
                      "Ceiling OPERATION:SELECTOR[:RESOURCE_KIND:RESOURCE_UUID] (repeatable)");
    fl.StringVar(&o.validFrom, "valid-from", "", "", "Inclusive activation time in RFC3339 format");
    fl.StringVar(&o.expiresAt, "expires-at", "", "", "Exclusive expiration time in RFC3339 format");
    create->MutableSpec().run = [&f, &o](Command& c, const Args&) {
      return runCreateApiKey(c, f, o);
    };
  }
  set.create = &root.AddCommand(std::move(create));

  // get
  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get <api-key-id>",
      .short_help = "Get complete non-secret API-key metadata",
      .long_help = "Get complete non-secret API-key metadata: subject, owner, authority mode,\n"
                   "ceiling rules, validity window, lifecycle and labels. The raw key is never "
                   "shown.",
      .args = cli::ExactArgs(1),
      .run = [&f](Command& c, const Args& args) { return runGetApiKey(c, f, args[0]); },
  });
  set.get = &root.AddCommand(std::move(get));

  // list
  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List API keys",
      .long_help = "List one page of API keys discoverable to the authenticated principal.",
      .example = "  # First page with the default page size\n"
                 "  velmora apikey list\n"
                 "\n"
                 "  # A smaller page\n"
                 "  velmora apikey list --max-results 5\n"
                 "\n"
                 "  # The next page, with the token printed by the previous one\n"
                 "  velmora apikey list --next-token <token>",
      .args = cli::NoArgs(),
  });
  {
    apiKeyListOptions& o = list->Keep<apiKeyListOptions>();
    auto& fl = list->Flags();
    fl.Int32Var(&o.maxResults, "max-results", "", 0,
                "Maximum API keys in one page (FULL: default 10, maximum 20; BASIC: default 50, "
                "maximum 1000)");
    fl.StringVar(&o.nextToken, "next-token", "", "", "Opaque token for fetching the next page");
    fl.StringVar(&o.subject, "subject", "", "", "Exact subject-principal UUID");
    fl.StringVar(&o.owner, "owner", "", "", "Exact administrative-owner UUID");
    fl.StringVar(&o.lifecycle, "lifecycle", "", "",
                 "Lifecycle: not-yet-valid, usable, expired, or revoked");
    fl.StringVar(&o.view, "view", "", "", "Projection: full (default) or basic");
    list->MutableSpec().run = [&f, &o](Command& c, const Args&) { return runListApiKeys(c, f, o); };
  }
  set.list = &root.AddCommand(std::move(list));

  // update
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
  });
  {
    apiKeyUpdateOptions& o = update->Keep<apiKeyUpdateOptions>();
    auto& fl = update->Flags();
    fl.StringVar(&o.status, "status", "", "", "Status of the API key (ACTIVE or INACTIVE)");
    fl.StringSliceVar(&o.labels, "label", "l", {}, "Label key=value (repeatable)");
    fl.StringVar(&o.labelStrategy, "label-strategy", "", "replace",
                 "Label update strategy: replace or merge (replace with no --label clears all "
                 "labels)");
    update->MutableSpec().run = [&f, &o](Command& c, const Args& args) {
      return runUpdateApiKey(c, f, o, args[0]);
    };
  }
  set.update = &root.AddCommand(std::move(update));

  // delete
  set.del = &root.Add(Command::Spec{
      .use = "delete <api-key-id>",
      .short_help = "Delete an API key",
      .long_help = "Permanently revoke an API key by its UUID.",
      .args = cli::ExactArgs(1),
      .run = [&f](Command& c, const Args& args) { return runDeleteApiKey(c, f, args[0]); },
  });
  return set;
}

}  // namespace velmora::commands
