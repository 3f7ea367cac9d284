// `service-identity update`.
#include <memory>

#include "api/service_identity_service.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/service_identity/service_identity.h"
#include "commands/service_identity/service_identity_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/principal_commands.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::commands::service_identity {
namespace {

using shared::PrincipalOptions;

// Builds a partial update: fields whose flags weren't given stay unset in the request. The
// identity ID is required and is checked before anything else.
Result<v1::UpdateServiceIdentityRequest> buildUpdateRequest(Command& cmd, const std::string& id,
                                                            const PrincipalOptions& o) {
  auto bytes = base::ParseRequiredID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  v1::UpdateServiceIdentityRequest req;
  req.set_service_identity_id(*bytes);
  // Presence of the flag decides, not its text. With --description "" alone, the name is left out
  // and the description is set to an empty string, which is how a description is cleared.
  if (cmd.Changed("display-name")) req.set_display_name(o.describe.display_name);
  if (cmd.Changed("description")) req.set_description(o.describe.description);
  // The label flags depend on one another, as labels can replace or merge, so they're handled
  // together by the shared helper. It writes into req directly, and its error ends the build.
  VELMORA_TRY(shared::SetLabelChange(cmd, o, req));
  return req;
}

// An error from the builder is passed along inside the Result. The typed ID goes into the call
// options, unlike for create, where none is given.
Status runUpdate(Command& cmd, const std::string& id, const PrincipalOptions& o) {
  return shared::SendPrincipalRecord(
      cmd, buildUpdateRequest(cmd, id, o), o.format,
      shared::PrincipalCall(IdentityCallOptions("update service identity", id)),
      serviceIdentityClient, &api::ServiceIdentityServiceClient::UpdateServiceIdentity,
      renderServiceIdentity);
}

}  // namespace

// The positional argument names the identity, and ExactArgs(1) ensures that a[0] exists when the
// run callback reads it.
std::unique_ptr<cli::Command> newUpdateCommand() {
  return shared::NewPrincipalCommand(
      {.use = "update <service-identity-id>",
       .short_help = "Update a service identity's profile or labels",
       .example = "  velmora service-identity update <service-identity-id> "
                  "--description \"\"\n"
                  "  velmora service-identity update <service-identity-id> "
                  "--label-strategy merge -l tier=gold",
       .args = cli::ExactArgs(1),
       .calls = {.services = {"ServiceIdentityService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) {
        // The flag names registered by this helper must match the "display-name" and "description"
        // strings that buildUpdateRequest passes to Changed, or a given value would not reach the
        // request.
        shared::AddUpdateFlags(f, o,
                               {.display_name = "Replacement operator-facing name",
                                .description = "Replacement description; empty clears it",
                                .labels = "Label key=value (repeatable)",
                                .label_strategy = "Label strategy: replace or merge",
                                .display_name_shorthand = "n"});
      },
      [](Command& c, const Args& a, const PrincipalOptions& o) { return runUpdate(c, a[0], o); });
}

}  // namespace velmora::commands::service_identity
