// `service-identity transfer-ownership`.
#include <memory>
#include <string>

#include "api/service_identity_service.h"
#include "base/error.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/service_identity/service_identity.h"
#include "commands/service_identity/service_identity_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/principal_commands.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::commands::service_identity {
namespace {

// The default of "json" applies when --format isn't given; the new owner has no default and is
// marked as required below.
struct transferOptions {
  std::string newOwner;
  std::string format = "json";
};

// Validates both IDs and the format, sends the transfer, then prints the identity from the reply,
// so the output shows the owner as the service reports it.
Status runTransfer(Command& cmd, const std::string& id, const transferOptions& o) {
  auto bytes = base::ParseRequiredID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  // The two IDs are parsed with different labels, so an error tells the user whether the argument
  // or --new-owner is wrong.
  auto owner = base::ParseRequiredID(o.newOwner, "new owner principal");
  if (!owner) return std::unexpected(owner.error());
  v1::TransferServiceIdentityOwnershipRequest req;
  req.set_service_identity_id(*bytes);
  req.set_new_owner_principal_id(*owner);
  // This check must stay ahead of the call: an unknown format found afterwards would report a
  // failure although ownership had already moved.
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  // The ID goes in twice: as parsed value in the request, and as the typed text in the call
  // options.
  auto moved = shared::Call(
      cmd, shared::PrincipalCall(IdentityCallOptions("transfer service-identity ownership", id)),
      serviceIdentityClient, &api::ServiceIdentityServiceClient::TransferServiceIdentityOwnership,
      req);
  if (!moved) return std::unexpected(moved.error());
  // A reply without the record is a failure, not an empty record.
  if (!(*moved)->has_service_identity()) {
    return Fail(shared::EmptyReply("transfer service-identity ownership"));
  }
  return renderServiceIdentity(cmd, (*moved)->service_identity(), *format);
}

}  // namespace
// Builds the command directly from a Spec rather than through NewPrincipalCommand, as it needs
// just two flags of its own.
std::unique_ptr<cli::Command> newServiceIdentityTransferOwnershipCommand() {
  auto transfer = std::make_unique<Command>(Command::Spec{
      .use = "transfer-ownership <service-identity-id>",
      .short_help = "Transfer administrative ownership",
      .example = "  velmora service-identity transfer-ownership <service-identity-id> "
                 "--new-owner <principal-id>",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"ServiceIdentityService"}},
  });
  // The flags and the run callback below share this one object by reference, so it is kept in the
  // command and not in a local variable.
  auto& o = transfer->Keep<transferOptions>();
  transfer->Flags().StringVar(&o.newOwner, "new-owner", "", "",
                              "Required destination principal UUID");
  shared::AddFormatFlag(transfer->Flags(), o.format, shared::kRecordFormat);
  transfer->MustMarkFlagRequired("new-owner");
  // ExactArgs(1) above is what makes a[0] valid; the index depends on that check having passed.
  transfer->MutableSpec().run = [&o](Command& c, const cli::Args& a) {
    return runTransfer(c, a[0], o);
  };
  return transfer;
}

}  // namespace velmora::commands::service_identity
