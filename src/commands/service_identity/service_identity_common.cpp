/*
 * Turns command-line text into a create request and turns a returned identity back into output,
 * with the call texts and client factory that go between. The request builder stops at the first
 * value that fails to parse, so bad input is reported before a client is made; the onboarding plan
 * uses it as well as the create command. The renderer is handed to the commands that return a
 * single identity, so they print it alike.
 */
#include "commands/service_identity/service_identity_common.h"

#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/service_identity_service.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/service_identity/service_identity.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/rpc_client.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::commands::service_identity {

net::Options IdentityCallOptions(const char* op, const std::string& id, int retries) {
  return {.Operation = op,
          .Resource = "service identity",
          .ResourceID = id,
          .MaxRateLimitRetries = retries};
}

// The presence of deleted_at decides the state; its value isn't looked at.
std::string IdentityState(const v1::ServiceIdentity& s) {
  return s.has_deleted_at() ? "DELETED" : "ACTIVE";
}

// The display name is the free text in this line, so it goes through EscapeCell to keep the
// tab-separated columns intact.
std::string CompactIdentity(const v1::ServiceIdentity& s) {
  return fmt::format("{}\t{}\t{}\t{}\n", base::formatUUID(s.service_identity_id()),
                     base::EscapeCell(s.display_name()), base::formatUUID(s.owner_principal_id()),
                     IdentityState(s));
}

Result<std::unique_ptr<api::ServiceIdentityServiceClient>> serviceIdentityClient(
    cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewServiceIdentityServiceClient);
}

Result<v1::CreateServiceIdentityRequest> buildCreateServiceIdentityRequest(
    std::string_view id, std::string_view displayName, std::string_view description,
    bool descriptionSet, const std::vector<std::string>& labels) {
  auto parsed = base::parseLabels(labels);
  if (!parsed) return std::unexpected(parsed.error());
  v1::CreateServiceIdentityRequest req;
  req.set_display_name(std::string(displayName));
  for (const auto& [k, v] : *parsed) (*req.mutable_labels())[k] = v;
  // There are two layers here: an error for an id that doesn't parse, and an optional that may be
  // empty, in which case the request goes out without an id.
  auto bytes = base::parseOptionalID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) req.set_service_identity_id(**bytes);
  // The flag's presence decides, not its text: an explicit empty description is set, while an
  // omitted one leaves the field untouched.
  if (descriptionSet) req.set_description(std::string(description));
  return req;
}

Status renderServiceIdentity(cli::Command& cmd, const v1::ServiceIdentity& s,
                             const std::string& format) {
  std::ostream& out = cmd.Out();
  if (format == "quiet") {
    out << base::formatUUID(s.service_identity_id()) << "\n";
    return shared::FlushedOrFail(out, "failed to write service-identity UUID");
  }
  if (format == "compact") {
    out << CompactIdentity(s);
    return shared::FlushedOrFail(out, "failed to write compact service identity");
  }
  // JSON is the fallback: a format other than "quiet" or "compact" ends up here, so callers must
  // check the name first.
  auto json = api::formatProtoMessageAsJSON(s);
  if (!json) return WrapErr("failed to format service identity as JSON", json.error());
  out << *json << "\n";
  return shared::FlushedOrFail(out, "failed to write service-identity JSON");
}

}  // namespace velmora::commands::service_identity
