// `apikey create`: a new key, its raw value printed once.
#include <ostream>
#include <string>
#include <utility>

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

constexpr int kAlreadyExists = 6;  // gRPC ALREADY_EXISTS

Status renderCreateApiKey(std::ostream& out, std::ostream& err,
                          const v1::CreateApiKeyResponse& resp, const std::string& format) {
  if (!resp.has_api_key_metadata()) {
    return Fail("create API-key response did not contain metadata");
  }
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
      if (!value.empty()) text += row(label, value, 15);
    }
    out << text;
    VELMORA_TRY(wrote(out, "failed to write API-key creation response"));
    VELMORA_TRY(writeSortedLabels(out, k.labels()));
    out << fmt::format("\nRaw API Key:   {}\n", base::EscapeCell(resp.raw_api_key()));
  } else if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(resp);
    if (!json) return WrapErr("error formatting response as JSON", json.error());
    out << *json << "\n";
  } else if (format == "simple") {
    out << fmt::format("API Key Created: {}\nRaw API Key:     {}\n",
                       base::formatUUID(k.api_key_id()), base::EscapeControls(resp.raw_api_key()));
  } else {
    return Failf("unsupported API-key output format {}", base::Quote(format));
  }
  VELMORA_TRY(wrote(out, "failed to write API-key creation response"));
  err << "IMPORTANT: Save the raw API key value. It will not be shown again.\n";
  return wrote(err, "failed to write API-key credential warning");
}

}  // namespace

Status runCreateApiKey(Command& cmd, const apiKeyFormatFlags& f, const apiKeyCreateOptions& o) {
  auto req = shared::buildCreateApiKeyRequest(o.id, o.labels, o.subject, o.authorityMode, o.ceiling,
                                              o.validFrom, o.expiresAt);
  if (!req) return std::unexpected(req.error());
  auto format = resolveApiKeyFormat(cmd, f);
  if (!format) return std::unexpected(format.error());
  net::Options opts{.Operation = "create API key", .Resource = "API key"};
  const std::string id = o.id;
  opts.Messages[kAlreadyExists] = [id](const net::RPCStatus&) {
    return id.empty() ? std::string("API key already exists")
                      : fmt::format("an API key with ID {} already exists", base::Quote(id));
  };
  auto resp = shared::Call(
      cmd,
      {.options = std::move(opts), .order = shared::CallOrder::kKeyFirst, .require_reply = true},
      shared::ApiKeyClient, &api::ApiKeyServiceClient::CreateApiKey, *req);
  if (!resp) return std::unexpected(resp.error());
  return apikey::renderCreateApiKey(cmd.Out(), cmd.Err(), **resp, *format);
}

}  // namespace velmora::commands::apikey
