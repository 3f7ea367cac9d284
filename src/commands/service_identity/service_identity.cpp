// `service-identity create|get|list|update|delete|transfer-ownership`: the
// server's workload principals, over ServiceIdentityService. The table, and
// get and delete, which are data on the shared runners.
#include "commands/service_identity/service_identity.h"

#include <memory>
#include <utility>

#include "api/service_identity_service.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/service_identity/service_identity_common.h"
#include "commands/shared/call.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"
#include "velmora/v1/service_identity.pb.h"

namespace velmora::commands {
namespace service_identity {
namespace {

using shared::PrincipalOptions;

// A get or delete by ID: the call layer's texts for a service identity.
// A get checks that the reply holds the record.
shared::RecordCall identityCallByID(const char* op, int retries, bool record) {
  // record becomes require_reply: get passes true because it renders the reply, delete passes
  // false. retries is handed on to IdentityCallOptions, with 1 for get and 0 for delete. op is
  // captured as a bare pointer, so it has to be a literal or otherwise outlive the RecordCall.
  return {.invalid_id = "invalid service identity ID",
          .options =
              [op, retries](const std::string& id) { return IdentityCallOptions(op, id, retries); },
          .call = {.order = shared::CallOrder::kKeyFirst, .require_reply = record}};
}

Status runGet(Command& cmd, const std::string& id, const PrincipalOptions& o) {
  // Shared by the last two lambdas below: the check stores the accepted format here and the
  // renderer reads it. The renderer dereferences it without a test, so the check must have run and
  // succeeded first.
  Result<std::string> format;
  return shared::RunGetByID(
      cmd, id, identityCallByID("get service identity", 1, true), serviceIdentityClient,
      shared::RequestWithID(
          &v1::GetServiceIdentityRequest::mutable_service_identity_id,
          [&](v1::GetServiceIdentityRequest& req) { req.set_include_deleted(o.include_deleted); }),
      &api::ServiceIdentityServiceClient::GetServiceIdentity,
      [&](const v1::ServiceIdentity& s) { return renderServiceIdentity(cmd, s, *format); },
      [&]() -> Status {
        // The result is stored in the outer variable instead of a local one so that rendering uses
        // the checked value, not the raw o.format. An error returned here reports an unusable
        // format.
        format = shared::CheckFormat(shared::kRecordFormat, o.format);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

}  // namespace

// get and delete are data on the shared runners.
std::unique_ptr<Command> newGetCommand() {
  // NewPrincipalCommand passes a PrincipalOptions to both lambdas: the first binds the flags to it
  // and the second reads it at run time. That is why nothing is kept by hand here. runGet can take
  // a[0] because of ExactArgs(1).
  return shared::NewPrincipalCommand(
      {.use = "get <service-identity-id>",
       .short_help = "Get a service identity",
       .example = "  velmora service-identity get <service-identity-id> -i",
       .args = cli::ExactArgs(1),
       .calls = {.services = {"ServiceIdentityService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) { shared::AddGetFlags(f, o); },
      [](Command& c, const Args& a, const PrincipalOptions& o) { return runGet(c, a[0], o); });
}

std::unique_ptr<Command> newDeleteCommand() {
  // Delete needs no run lambda; the shared command is given the ID field, the client factory and
  // the client method instead. There are separate texts for a failed write in normal and in quiet
  // mode, so an output error can be told apart from a failed deletion.
  return shared::NewPrincipalDeleteCommand(
      {.use = "delete <service-identity-id>",
       .short_help = "Permanently soft-delete a service identity",
       .example = "  velmora service-identity delete <service-identity-id>",
       .args = cli::ExactArgs(1),
       .calls = {.services = {"ServiceIdentityService"}}},
      "Output only the deleted service-identity UUID",
      identityCallByID("delete service identity", 0, false),
      &v1::DeleteServiceIdentityRequest::mutable_service_identity_id, serviceIdentityClient,
      &api::ServiceIdentityServiceClient::DeleteServiceIdentity,
      {.message = "Deleted service identity {}\n",
       .write_failed = "failed to write deleted service-identity confirmation",
       .quiet_write_failed = "failed to write deleted service-identity UUID"});
}

}  // namespace service_identity

CommandPtr newServiceIdentityCommand() {
  using cli::Command;
  // The parent spec has no run function, so it serves as a holder for the verbs and their help
  // text.
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "service-identity",
      .short_help = commands::kServiceIdentityShortHelp,
      .long_help = "Create, inspect, list, update, delete, and transfer workload identities.\n\n"
                   "Service identities are durable principals. Credentials, roles, and grants "
                   "are managed separately.",
  });
  group->AddCommand(service_identity::newCreateCommand());
  // The namespace qualifier is needed: the reranker family has a newGetCommand too, and this
  // function sits in the namespace that encloses both.
  group->AddCommand(service_identity::newGetCommand());
  group->AddCommand(service_identity::newListCommand());
  group->AddCommand(service_identity::newUpdateCommand());
  group->AddCommand(service_identity::newDeleteCommand());
  group->AddCommand(service_identity::newServiceIdentityOnboardCommand());
  group->AddCommand(service_identity::newServiceIdentityTransferOwnershipCommand());
  return group;
}

}  // namespace velmora::commands
