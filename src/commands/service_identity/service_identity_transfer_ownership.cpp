// `service-identity transfer-ownership`.
#include "api/service_identity_service.h"
#include "commands/service_identity/service_identity.h"
#include "commands/service_identity/service_identity_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/principal_commands.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::commands::principal::identities {

Status runTransfer(Command& cmd, const std::string& id, const transferOptions& o) {
  auto bytes = RequiredUUID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  auto owner = RequiredUUID(o.newOwner, "new owner principal");
  if (!owner) return std::unexpected(owner.error());
  v1::TransferServiceIdentityOwnershipRequest req;
  req.set_service_identity_id(*bytes);
  req.set_new_owner_principal_id(*owner);
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto moved = shared::Call(
      cmd, PrincipalCall(opts("transfer service-identity ownership", id)), serviceIdentityClient,
      &api::ServiceIdentityServiceClient::TransferServiceIdentityOwnership, req);
  if (!moved) return std::unexpected(moved.error());
  // A reply without the record is a failure, not an empty record.
  if (!(*moved)->has_service_identity()) {
    return Fail(shared::EmptyReply("transfer service-identity ownership"));
  }
  return renderServiceIdentity(cmd, (*moved)->service_identity(), *format);
}

}  // namespace velmora::commands::principal::identities
