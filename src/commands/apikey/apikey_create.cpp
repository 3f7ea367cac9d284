// `apikey create`: a new key, its raw value printed once.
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
#include "commands/shared/raw_key.h"
#include "net/call.h"

namespace velmora::commands::apikey {
namespace {

// The flag values as typed. Every flag of create defaults to empty, so an empty field stands for
// one not given, and parsing is left to buildCreateApiKeyRequest.
struct apiKeyCreateOptions {
  std::string id;
  std::vector<std::string> labels;
  std::string subject;
  std::string authorityMode;
  std::vector<std::string> ceiling;
  std::string validFrom;
  std::string expiresAt;
};

constexpr int kAlreadyExists = 6;  // gRPC ALREADY_EXISTS

// Both parts of the reply are checked before anything is printed, so an incomplete reply leaves no
// half-written result. The key goes to out and the warning to err, which keeps redirected JSON
// free of extra text.
Status renderCreateApiKey(std::ostream& out, std::ostream& err,
                          const v1::CreateApiKeyResponse& resp, const std::string& format) {
  if (!resp.has_api_key_metadata()) {
    return Fail("create API-key response did not contain metadata");
  }
  // An empty credential is an error in all formats, because this reply is the one chance to show
  // it.
  if (resp.raw_api_key().empty()) {
    return Fail("create API-key response did not contain the one-time credential");
  }
  const v1::ApiKey& k = resp.api_key_metadata();
  if (format == "table") {
    std::string text = "API KEY CREATED SUCCESSFULLY\n";
    const std::pair<const char*, std::string> rows[] = {
        {"API Key ID", base::formatUUID(k.api_key_id())},
        {"Subject", base::formatUUID(k.subject_principal_id())},
        {"Owner", base::formatUUID(k.owner_principal_id())},
        {"Authority Mode", shortApiKeyAuthorityMode(k.authority_mode())},
        {"Key Prefix", base::EscapeCell(k.key_prefix())},
        {"Status", statusName(k.status())},
        {"Valid From", timeOf(k, k.has_valid_from(), k.valid_from())},
        {"Expires At", timeOf(k, k.has_expires_at(), k.expires_at())},
        {"Ceiling Rules", std::to_string(k.ceiling_size())},
        {"Created At", timeOf(k, k.has_created_at(), k.created_at())},
    };
    for (const auto& [label, value] : rows) {
      // Rows with an empty value are left out. Width 15 is exactly the length of "Authority
      // Mode:", the longest label here, so a longer one would need a larger width to stay aligned.
      if (!value.empty()) text += row(label, value, 15);
    }
    out << text;
    VELMORA_TRY(wrote(out, "failed to write API-key creation response"));
    // A key without labels adds no line here, unlike the metadata table of get, which prints
    // "(none)".
    VELMORA_TRY(writeSortedLabels(out, k.labels()));
    out << fmt::format("\nRaw API Key:   {}\n",
                       shared::ShownRawKey(resp.raw_api_key(), shared::KeyField::kCell));
  } else if (format == "json") {
    // Formats the whole response, not just the metadata as get does, since the raw key is a field
    // of the response.
    auto json = api::formatProtoMessageAsJSON(resp);
    if (!json) return WrapErr("error formatting response as JSON", json.error());
    out << *json << "\n";
  } else if (format == "simple") {
    // Both labels take 17 cells with their spaces, so the ID and the raw key start in the same
    // column.
    out << fmt::format("API Key Created: {}\nRaw API Key:     {}\n",
                       base::formatUUID(k.api_key_id()),
                       shared::ShownRawKey(resp.raw_api_key(), shared::KeyField::kLine));
  } else {
    return Failf("unsupported API-key output format {}", base::Quote(format));
  }
  // One check for all three formats, made before the warning: if the key could not be written, the
  // user gets the write error and is not told to save a value that did not come out.
  VELMORA_TRY(wrote(out, "failed to write API-key creation response"));
  err << "IMPORTANT: Save the raw API key value. It will not be shown again.\n";
  return wrote(err, "failed to write API-key credential warning");
}

// The request and the format are both settled before the call. A format error found only
// afterwards would leave a key on the server whose one-time value was not printed.
Status runCreateApiKey(Command& cmd, const apiKeyFormatFlags& f, const apiKeyCreateOptions& o) {
  auto req = shared::buildCreateApiKeyRequest(o.id, o.labels, o.subject, o.authorityMode, o.ceiling,
                                              o.validFrom, o.expiresAt);
  if (!req) return std::unexpected(req.error());
  auto format = resolveApiKeyFormat(cmd, f);
  if (!format) return std::unexpected(format.error());
  net::Options opts{.Operation = "create API key", .Resource = "API key"};
  // The message function below captures this copy by value, so it does not depend on the options
  // struct when it runs.
  const std::string id = o.id;
  // Replaces the text for this one status code. Without --id there is no requested ID to quote, so
  // the shorter message is used.
  opts.Messages[kAlreadyExists] = [id](const net::RPCStatus&) {
    return id.empty() ? std::string("API key already exists")
                      : fmt::format("an API key with ID {} already exists", base::Quote(id));
  };
  auto resp = shared::Call(
      cmd,
      {.options = std::move(opts), .order = shared::CallOrder::kKeyFirst, .require_reply = true},
      shared::ApiKeyClient, &api::ApiKeyServiceClient::CreateApiKey, *req);
  if (!resp) return std::unexpected(resp.error());
  // A key without its identifier is no record of the key created, as with
  // every other create.
  if ((*resp)->has_api_key_metadata() && (*resp)->api_key_metadata().api_key_id().empty()) {
    // Only metadata that is present but lacks an ID fails here; missing metadata passes on to
    // renderCreateApiKey, which has its own error for it.
    return Fail(shared::EmptyReply("create API key"));
  }
  return apikey::renderCreateApiKey(cmd.Out(), cmd.Err(), **resp, *format);
}

}  // namespace

// The command holds f by reference, so the group's flags must outlive it. newApiKeyCommands
// arranges this by keeping them in the root command that this one is added to.
CommandPtr newCreateCommand(const apiKeyFormatFlags& f) {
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
      .calls = {.services = {"ApiKeyService"}},
  });
  {
    // Keep stores the options in the command itself. The flags bind to their addresses and run
    // reads them later, so a local variable would be gone by then.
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
    // A rule has two parts, or four when it names a resource: READ_SPACE:EXACT:SPACE:<uuid> gives
    // operation, selector, kind and ID. Printed rules put operation and selector in the same
    // order.
    fl.StringSliceVar(&o.ceiling, "ceiling", "", {},
                      "Ceiling OPERATION:SELECTOR[:RESOURCE_KIND:RESOURCE_UUID] (repeatable)");
    fl.StringVar(&o.validFrom, "valid-from", "", "", "Inclusive activation time in RFC3339 format");
    fl.StringVar(&o.expiresAt, "expires-at", "", "", "Exclusive expiration time in RFC3339 format");
    // Set after construction because it needs o, which exists only once the command has been made.
    create->MutableSpec().run = [&f, &o](Command& c, const Args&) {
      return runCreateApiKey(c, f, o);
    };
  }
  return create;
}

}  // namespace velmora::commands::apikey
