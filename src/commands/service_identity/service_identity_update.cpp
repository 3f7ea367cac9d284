// `service-identity update`.
#include "api/service_identity_service.h"
#include "commands/service_identity/service_identity.h"
#include "commands/service_identity/service_identity_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/principal_commands.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::commands::principal::identities {

Status runUpdate(Command& cmd, const std::string& id, const PrincipalOptions& o) {
  auto bytes = RequiredUUID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  v1::UpdateServiceIdentityRequest req;
  req.set_service_identity_id(*bytes);
  if (cmd.Changed("display-name")) req.set_display_name(o.describe.display_name);
  if (cmd.Changed("description")) req.set_description(o.describe.description);
  if (auto st = SetLabelChange(cmd, o, req); !st) return st;
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto updated =
      shared::Call(cmd, PrincipalCall(opts("update service identity", id)), serviceIdentityClient,
                   &api::ServiceIdentityServiceClient::UpdateServiceIdentity, req);
  if (!updated) return std::unexpected(updated.error());
  return renderServiceIdentity(cmd, **updated, *format);
}

}  // namespace velmora::commands::principal::identities
