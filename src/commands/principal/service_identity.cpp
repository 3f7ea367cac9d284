// `service-identity create|get|list|update|delete|transfer-ownership`: the
// server's workload principals, over ServiceIdentityService.
#include "commands/principal/service_identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/service_identity_service.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/families.h"
#include "commands/principal/principal_commands.h"
#include "commands/principal/written.h"
#include "commands/shared/call_context.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::commands {
namespace principal {

// Builds the service-identity command group and carries out its subcommands through
// ServiceIdentityService. newServiceIdentityCommand, at the end, describes the commands as data
// and ties each one to a run function. A run function turns flags and arguments into a request,
// sends it through the shared call helpers and prints the reply. Description and owner are put
// into a request only when cmd.Changed says the flag was given, so an empty value and an absent
// flag stay distinct. Create, get, update and transfer end in renderServiceIdentity, while list
// and delete bring their own output texts.
Result<std::unique_ptr<api::ServiceIdentityServiceClient>> serviceIdentityClient(
    cli::Command& cmd) {
  return cmd.Env().Client(api::NewServiceIdentityServiceClient);
}

namespace {

using cli::Args;
using cli::Command;

// Reports the stream's state after output; context is the error text, so a caller can name the
// output that could not be written.
Status wrote(std::ostream& out, const char* context) { return written(out, context); }

// Create and list leave id empty, since they address no single identity. Retries stay at 0 for the
// calls that change something; get and list pass 1.
net::Options opts(const char* op, const std::string& id = "", int retries = 0) {
  return {.Operation = op,
          .Resource = "service identity",
          .ResourceID = id,
          .MaxRateLimitRetries = retries};
}

// Values of transfer-ownership, which is not one of the five PrincipalFamily commands and so has
// its own struct. Its flags write into these fields and runTransfer reads them.
struct transferOptions {
  std::string newOwner;
  std::string format = "json";
};

// Decided by the presence of deleted_at, not by its value. Both words fit the table's state column
// of 8 characters.
std::string identityState(const v1::ServiceIdentity& s) {
  return s.has_deleted_at() ? "DELETED" : "ACTIVE";
}

// One tab-separated row with its line end: ID, display name, owner, state. The display name is the
// one free-text column, so it alone goes through EscapeCell; a raw tab in it would shift the
// columns after it.
std::string compactIdentity(const v1::ServiceIdentity& s) {
  return fmt::format("{}\t{}\t{}\t{}\n", base::formatUUID(s.service_identity_id()),
                     base::EscapeCell(s.display_name()), base::formatUUID(s.owner_principal_id()),
                     identityState(s));
}

// Labels, the optional ID and the format are checked before the call. Were the format checked
// afterwards, a typing mistake in --format could leave behind a new identity whose record was
// never printed.
Status runCreate(Command& cmd, const PrincipalOptions& o) {
  // Only the description is passed with its Changed state: display-name is a required flag of this
  // command.
  auto req =
      buildCreateServiceIdentityRequest(o.id, o.describe.display_name, o.describe.description,
                                        cmd.Changed("description"), o.describe.labels);
  if (!req) return std::unexpected(req.error());
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto made =
      shared::Call(cmd, PrincipalCall(opts("create service identity")), serviceIdentityClient,
                   &api::ServiceIdentityServiceClient::CreateServiceIdentity, *req);
  if (!made) return std::unexpected(made.error());
  return renderServiceIdentity(cmd, **made, *format);
}

// A get or delete by ID: the call layer's texts for a service identity.
// A get checks that the reply holds the record.
shared::RecordCall identityCallByID(const char* op, int retries, bool record) {
  // The options are built later, from the ID argument, so the lambda copies op and retries. op is
  // a bare pointer, so callers must pass text that lives on, such as a literal.
  return {.invalid_id = "invalid service identity ID",
          .options = [op, retries](const std::string& id) { return opts(op, id, retries); },
          .call = {.order = shared::CallOrder::kKeyFirst, .require_reply = record}};
}

// RunGetByID drives the steps and calls back into the lambdas given here: one adds
// --include-deleted to the request, one prints the record, one checks the format. The final true
// of identityCallByID demands a record in the reply.
Status runGet(Command& cmd, const std::string& id, const PrincipalOptions& o) {
  // Shared by two callbacks: the last one stores the checked name and the render callback
  // dereferences it, so the check has to succeed before anything is rendered.
  Result<std::string> format;
  return shared::RunGetByID(
      cmd, id, identityCallByID("get service identity", 1, true), serviceIdentityClient,
      shared::RequestWithID(
          &v1::GetServiceIdentityRequest::mutable_service_identity_id,
          [&](v1::GetServiceIdentityRequest& req) { req.set_include_deleted(o.include_deleted); }),
      &api::ServiceIdentityServiceClient::GetServiceIdentity,
      [&](const v1::ServiceIdentity& s) { return renderServiceIdentity(cmd, s, *format); },
      [&]() -> Status {
        // Assigns to the outer variable. A new local here would leave the renderer with an empty
        // name, which renderServiceIdentity would print as JSON.
        format = shared::CheckFormat(shared::kRecordFormat, o.format);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

// Takes the options by value because it fills in owner_set and max_results_set, while the handler
// receives them as const. The table and hint lambdas refer to this copy, so they must not be kept
// beyond the RunList call.
Status runList(Command& cmd, PrincipalOptions o) {
  o.owner_set = cmd.Changed("owner");
  o.max_results_set = cmd.Changed("max-results");
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::ListServiceIdentitiesRequest req;
  for (const auto& [k, v] : *labels) (*req.mutable_label_selectors())[k] = v;
  req.set_include_deleted(o.include_deleted);
  // Goes by the flag's presence, not its text: an empty --owner reaches RequiredUUID instead of
  // silently dropping the filter.
  if (o.owner_set) {
    auto owner = RequiredUUID(o.owner, "owner principal");
    if (!owner) return std::unexpected(owner.error());
    req.set_owner_principal_id(*owner);
  }
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  using Page = v1::ListServiceIdentitiesResponse;
  // An empty page prints a sentence in place of the header. Only the table does this; the compact
  // and quiet writers below print nothing for it.
  auto table = [&o](std::ostream& out, const Page& p) -> Status {
    if (p.service_identities().empty()) {
      out << "No service identities found.\n";
      return wrote(out, "failed to write empty service-identity page");
    }
    // 36 is the length of a hyphenated UUID and 30 matches the truncation of the name below.
    // Change both 30s together, or long names push the later columns out of line.
    auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
      return PadColumn(a, 36) + " " + PadColumn(b, 30) + " " + PadColumn(c, 36) + " " +
             PadColumn(d, 8) + "\n";
    };
    out << line("SERVICE IDENTITY ID", "DISPLAY NAME", "OWNER PRINCIPAL ID", "STATE");
    VELMORA_TRY(wrote(out, "failed to write service-identity table header"));
    for (const auto& s : p.service_identities()) {
      // The name is cut before it is escaped, so the cut cannot fall inside an escape sequence.
      // --no-trunc turns the cut off.
      out << line(base::formatUUID(s.service_identity_id()),
                  base::EscapeCell(base::truncateMaybe(s.display_name(), 30, o.no_truncate)),
                  base::formatUUID(s.owner_principal_id()), identityState(s));
    }
    return wrote(out, "failed to write service-identity table row");
  };
  // Rebuilds the command line for the next page with the filters of this one, so the token is used
  // with the same query. Owner X and a page size of 50 give "--next-token T --owner X
  // --max-results 50".
  auto hint = [&o](const std::string& token, const std::string& format) {
    std::string text = "\nNext page:\n  velmora service-identity list --next-token " +
                       base::ShellHintValue(token, base::HintQuote::kDouble);
    if (o.owner_set) text += " --owner " + base::ShellHintValue(o.owner, base::HintQuote::kDouble);
    if (o.include_deleted) text += " --include-deleted";
    text += shared::SortedLabelHint(o.labels);
    if (o.max_results_set) text += fmt::format(" --max-results {}", o.max_results);
    text += shared::LifecycleHintTail(o.no_truncate, o.quiet, format) + "\n";
    return std::vector<shared::HintPart>{
        {std::move(text), "failed to write service-identity continuation"}};
  };
  // Page size and token travel beside the request, which is why nothing above sets them on req.
  return shared::RunList(cmd, PrincipalCall(opts("list service identities", "", 1)),
                         serviceIdentityClient,
                         &api::ServiceIdentityServiceClient::ListServiceIdentities, std::move(req),
                         {.size = o.max_results, .token = o.next_token}, *format,
                         shared::LifecycleListOutput<Page>(
                             {"failed to format service-identity page as JSON",
                              "failed to write service-identity page JSON"},
                             table,
                             [](std::ostream& out, const Page& p) {
                               for (const auto& s : p.service_identities())
                                 out << compactIdentity(s);
                               // An ostream keeps its error state, so one check after the loop
                               // still sees a row that failed earlier.
                               return wrote(out, "failed to write compact service-identity row");
                             },
                             [](std::ostream& out, const Page& p) {
                               for (const auto& s : p.service_identities()) {
                                 out << base::formatUUID(s.service_identity_id()) << "\n";
                               }
                               return wrote(out, "failed to write service-identity UUID");
                             },
                             hint));
}

// Sends a partial update: the name and description are set only if their flag was given. An empty
// --description therefore sends an explicit empty text, which the help describes as clearing it,
// while leaving the flag out leaves the field unset.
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

// The final false of identityCallByID asks for no record in the reply. The confirmation is made
// from the ID: "Deleted service identity X" for ID X.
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

// Both IDs and the format are checked before anything is sent. The two labels given to
// RequiredUUID tell the user which of the IDs was wrong.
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
  // The reply wraps the identity in a response message, unlike create and update, whose reply is
  // the identity itself.
  return renderServiceIdentity(cmd, (*moved)->service_identity(), *format);
}

}  // namespace

// Works from plain values instead of the Command, with descriptionSet in place of cmd.Changed. The
// first bad input ends it, labels before ID. It stands outside the unnamed namespace, so other
// source files can link to it.
Result<v1::CreateServiceIdentityRequest> buildCreateServiceIdentityRequest(
    std::string_view id, std::string_view displayName, std::string_view description,
    bool descriptionSet, const std::vector<std::string>& labels) {
  auto parsed = base::parseLabels(labels);
  if (!parsed) return std::unexpected(parsed.error());
  v1::CreateServiceIdentityRequest req;
  req.set_display_name(std::string(displayName));
  for (const auto& [k, v] : *parsed) (*req.mutable_labels())[k] = v;
  auto bytes = base::parseOptionalID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  // Two layers: the Result says whether the text was valid, the optional inside it whether an ID
  // was given at all. Without one the field stays unset.
  if (*bytes) req.set_service_identity_id(**bytes);
  if (descriptionSet) req.set_description(std::string(description));
  return req;
}

// Any format other than quiet and compact falls through to JSON without an error, so callers must
// pass a name that CheckFormat has accepted.
Status renderServiceIdentity(cli::Command& cmd, const v1::ServiceIdentity& s,
                             const std::string& format) {
  std::ostream& out = cmd.Out();
  if (format == "quiet") {
    out << base::formatUUID(s.service_identity_id()) << "\n";
    return wrote(out, "failed to write service-identity UUID");
  }
  if (format == "compact") {
    out << compactIdentity(s);
    return wrote(out, "failed to write compact service identity");
  }
  // The text is built whole before any output, so a formatting failure prints no partial record.
  auto json = api::formatProtoMessageAsJSON(s);
  if (!json) return WrapErr("failed to format service identity as JSON", json.error());
  out << *json << "\n";
  return wrote(out, "failed to write service-identity JSON");
}

}  // namespace principal

// The five common commands go in as one PrincipalFamily. transfer-ownership fits none of its slots
// and is built by hand below.
CommandPtr newServiceIdentityCommand() {
  using cli::Command;
  using namespace principal;
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "service-identity",
      .short_help = "Manage workload service identities",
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
                 // runList asks for this flag by name through cmd.Changed, so a rename must be
                 // made there too.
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
  {
    auto transfer = std::make_unique<Command>(Command::Spec{
        .use = "transfer-ownership <service-identity-id>",
        .short_help = "Transfer administrative ownership",
        .example = "  velmora service-identity transfer-ownership <service-identity-id> "
                   "--new-owner <principal-id>",
        .args = cli::ExactArgs(1),
    });
    // The options are kept with the command because the flags and the run lambda refer to them
    // after this block has ended. Adding the command to the group moves the pointer, not the
    // Command, so the references stay valid.
    auto& o = transfer->Keep<transferOptions>();
    transfer->Flags().StringVar(&o.newOwner, "new-owner", "", "",
                                "Required destination principal UUID");
    shared::AddFormatFlag(transfer->Flags(), o.format, shared::kRecordFormat);
    transfer->MustMarkFlagRequired("new-owner");
    transfer->MutableSpec().run = [&o](Command& c, const cli::Args& a) {
      return runTransfer(c, a[0], o);
    };
    group->AddCommand(std::move(transfer));
  }
  return group;
}

}  // namespace velmora::commands
