// `service-identity create`.
#include "api/service_identity_service.h"
#include "commands/service_identity/service_identity.h"
#include "commands/service_identity/service_identity_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/principal_commands.h"

namespace velmora::commands::principal::identities {

Status runCreate(Command& cmd, const PrincipalOptions& o) {
  auto req =
      buildCreateServiceIdentityRequest(o.id, o.describe.display_name, o.describe.description,
                                        cmd.Changed("description"), o.describe.labels);
  if (!req) return std::unexpected(req.error());
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto made =
      shared::Call(cmd, PrincipalCall(opts("create service identity"), true), serviceIdentityClient,
                   &api::ServiceIdentityServiceClient::CreateServiceIdentity, *req);
  if (!made) return std::unexpected(made.error());
  return renderServiceIdentity(cmd, **made, *format);
}

}  // namespace velmora::commands::principal::identities
