// `service-identity create|get|list|update|delete|transfer-ownership`: the
// server's workload principals, over ServiceIdentityService.
#include "commands/service_identity/service_identity.h"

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
namespace principal::identities {
namespace {

// A get or delete by ID: the call layer's texts for a service identity.
// A get checks that the reply holds the record.
shared::RecordCall identityCallByID(const char* op, int retries, bool record) {
  return {.invalid_id = "invalid service identity ID",
          .options = [op, retries](const std::string& id) { return opts(op, id, retries); },
          .call = {.order = shared::CallOrder::kKeyFirst, .require_reply = record}};
}

Status runGet(Command& cmd, const std::string& id, const PrincipalOptions& o) {
  Result<std::string> format;
  return shared::RunGetByID(
      cmd, id, identityCallByID("get service identity", 1, true), serviceIdentityClient,
      shared::RequestWithID(
          &v1::GetServiceIdentityRequest::mutable_service_identity_id,
          [&](v1::GetServiceIdentityRequest& req) { req.set_include_deleted(o.include_deleted); }),
      &api::ServiceIdentityServiceClient::GetServiceIdentity,
      [&](const v1::ServiceIdentity& s) { return renderServiceIdentity(cmd, s, *format); },
      [&]() -> Status {
        format = shared::CheckFormat(shared::kRecordFormat, o.format);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

Status runDelete(Command& cmd, const std::string& id, bool quiet) {
  return shared::RunDeleteByID(
      cmd, id, identityCallByID("delete service identity", 0, false), serviceIdentityClient,
      shared::RequestWithID(&v1::DeleteServiceIdentityRequest::mutable_service_identity_id),
      &api::ServiceIdentityServiceClient::DeleteServiceIdentity,
      shared::DeletedText{.message = "Deleted service identity {}\n",
                          .write_failed = "failed to write deleted service-identity confirmation",
                          .quiet = quiet,
                          .quiet_write_failed = "failed to write deleted service-identity UUID"});
}

}  // namespace
}  // namespace principal::identities

CommandPtr newServiceIdentityCommand() {
  using cli::Command;
  using namespace principal;
  using namespace principal::identities;
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "service-identity",
      .short_help = commands::kServiceIdentityShortHelp,
      .long_help = "Create, inspect, list, update, delete, and transfer workload identities.\n\n"
                   "Service identities are durable principals. Credentials, roles, and grants "
                   "are managed separately.",
  });
  AddPrincipalCommands(
      *group,
      {.create = {.spec = {.use = "create",
                           .short_help =
                               "Create a service identity owned by the authenticated human",
                           .example = "  velmora service-identity create -n indexer\n"
                                      "  velmora service-identity create --id <uuid> -n indexer "
                                      "--description \"Nightly indexer\" -l env=prod",
                           .args = cli::NoArgs()},
                  .run = [](Command& c, const Args&,
                            const PrincipalOptions& o) { return runCreate(c, o); },
                  .required = {"display-name"}},
       .get = {.spec = {.use = "get <service-identity-id>",
                        .short_help = "Get a service identity",
                        .example = "  velmora service-identity get <service-identity-id> -i",
                        .args = cli::ExactArgs(1)},
               .run = [](Command& c, const Args& a,
                         const PrincipalOptions& o) { return runGet(c, a[0], o); }},
       .list = {
           .spec = {.use = "list",
                    .short_help = "List readable service identities",
                    .long_help = "List one stable page of service identities visible to the "
                                 "authenticated principal.",
                    .example = "  velmora service-identity list\n"
                               "  velmora service-identity list --owner <principal-id> -l "
                               "env=prod -q",
                    .args = cli::NoArgs()},
           .flags =
               [](cli::FlagSet& f, PrincipalOptions& o) {
                 f.StringVar(&o.owner, "owner", "o", "", "Exact administrative-owner UUID");
               },
           .run = [](Command& c, const Args&, const PrincipalOptions& o) { return runList(c, o); }},
       .update = {.spec = {.use = "update <service-identity-id>",
                           .short_help = "Update a service identity's profile or labels",
                           .example = "  velmora service-identity update <service-identity-id> "
                                      "--description \"\"\n"
                                      "  velmora service-identity update <service-identity-id> "
                                      "--label-strategy merge -l tier=gold",
                           .args = cli::ExactArgs(1)},
                  .run = [](Command& c, const Args& a,
                            const PrincipalOptions& o) { return runUpdate(c, a[0], o); }},
       .del = {.spec = {.use = "delete <service-identity-id>",
                        .short_help = "Permanently soft-delete a service identity",
                        .example = "  velmora service-identity delete <service-identity-id>",
                        .args = cli::ExactArgs(1)},
               .run = [](Command& c, const Args& a,
                         const PrincipalOptions& o) { return runDelete(c, a[0], o.quiet); }},
       .create_id = "Optional client-provided service-identity UUID",
       .create_describe = {.display_name = "Unique operator-facing name",
                           .description = "Optional workload description",
                           .labels = "Label key=value (repeatable)",
                           .display_name_shorthand = "n"},
       .update_describe = {.display_name = "Replacement operator-facing name",
                           .description = "Replacement description; empty clears it",
                           .labels = "Label key=value (repeatable)",
                           .label_strategy = "Label strategy: replace or merge",
                           .display_name_shorthand = "n"},
       .max_results = "Maximum identities in one page",
       .list_quiet = "Output only service-identity UUIDs",
       .delete_quiet = "Output only the deleted service-identity UUID"});
  group->AddCommand(newServiceIdentityOnboardCommand());
  group->AddCommand(newServiceIdentityTransferOwnershipCommand());
  return group;
}

}  // namespace velmora::commands
