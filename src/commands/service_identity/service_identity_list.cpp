// `service-identity list`: one page of the identities the caller can read.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/service_identity_service.h"
#include "base/error.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/service_identity/service_identity.h"
#include "commands/service_identity/service_identity_common.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::service_identity {
namespace {

using shared::PrincipalOptions;

// The options come by value because two fields are filled in here. The table and hint callbacks
// below hold references to this copy, so they may run only while this function is active, which
// holds as they are used inside the RunList call.
Status runList(Command& cmd, PrincipalOptions o) {
  o.owner_set = cmd.Changed("owner");
  o.max_results_set = cmd.Changed("max-results");
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::ListServiceIdentitiesRequest req;
  // Labels given with -l act as filters here: they're parsed like the labels of a new identity but
  // go into the request's selectors.
  for (const auto& [k, v] : *labels) (*req.mutable_label_selectors())[k] = v;
  req.set_include_deleted(o.include_deleted);
  // Testing the flag rather than the text means that an explicit --owner "" still reaches
  // ParseRequiredID instead of being taken as no filter.
  if (o.owner_set) {
    auto owner = base::ParseRequiredID(o.owner, "owner principal");
    if (!owner) return std::unexpected(owner.error());
    req.set_owner_principal_id(*owner);
  }
  // The format is settled before the call, so a bad combination of --format and --quiet fails
  // without a request.
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  using Page = v1::ListServiceIdentitiesResponse;
  auto table = [&o](std::ostream& out, const Page& p) -> Status {
    // An empty page gets a sentence instead of a bare header. The compact and quiet writers below
    // print nothing in that case, which keeps their output easy to read by line.
    if (p.service_identities().empty()) {
      out << "No service identities found.\n";
      return shared::FlushedOrFail(out, "failed to write empty service-identity page");
    }
    // The widths are 36 for each UUID in its usual text form, 30 for the name and 8 for the state,
    // whose longest value "DELETED" has 7 characters. With three separating spaces, a row of
    // values that fit is 36+1+30+1+36+1+8 = 113 characters long.
    auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
      return shared::PadColumn(a, 36) + " " + shared::PadColumn(b, 30) + " " +
             shared::PadColumn(c, 36) + " " + shared::PadColumn(d, 8) + "\n";
    };
    out << line("SERVICE IDENTITY ID", "DISPLAY NAME", "OWNER PRINCIPAL ID", "STATE");
    // Flushing the header by itself lets a closed or full output be noticed before the rows are
    // formatted, with a message that names the header.
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write service-identity table header"));
    for (const auto& s : p.service_identities()) {
      // The limit of 30 passed to CutCell matches the name column above; change both together. The
      // --no-truncate option is passed along so that long names can be shown whole.
      out << line(base::formatUUID(s.service_identity_id()),
                  base::CutCell(s.display_name(), 30, o.no_truncate),
                  base::formatUUID(s.owner_principal_id()), IdentityState(s));
    }
    return shared::FlushedOrFail(out, "failed to write service-identity table row");
  };
  // Rebuilds the command line for the next page. The filters must be repeated with the token, so
  // each one that was given is added again. For example, --include-deleted with --max-results 50
  // yields a line with --next-token, then --include-deleted, then --max-results 50.
  auto hint = [&o](const std::string& token, const std::string& format) {
    std::string text = "\nNext page:\n  velmora service-identity list --next-token " +
                       base::ShellHintValue(token, base::HintQuote::kDouble);
    if (o.owner_set) text += " --owner " + base::ShellHintValue(o.owner, base::HintQuote::kDouble);
    if (o.include_deleted) text += " --include-deleted";
    text += shared::SortedLabelHint(o.labels);
    // The page size is repeated only if the user chose it; otherwise the next run falls back on
    // the flag's default as this one did.
    if (o.max_results_set) text += fmt::format(" --max-results {}", o.max_results);
    text += shared::LifecycleHintTail(o.no_truncate, o.quiet, format) + "\n";
    return std::vector<shared::HintPart>{
        {std::move(text), "failed to write service-identity continuation"}};
  };
  // Listing changes nothing, and it is the one call among these commands that asks for a
  // rate-limit retry (1); the others leave the count at 0. The writers are passed in the order
  // table, compact, quiet, and then the continuation hint.
  return shared::RunList(
      cmd, shared::PrincipalCall(IdentityCallOptions("list service identities", "", 1)),
      serviceIdentityClient, &api::ServiceIdentityServiceClient::ListServiceIdentities,
      std::move(req), {.size = o.max_results, .token = o.next_token}, *format,
      shared::LifecycleListOutput<Page>(
          {"failed to format service-identity page as JSON",
           "failed to write service-identity page JSON"},
          table,
          [](std::ostream& out, const Page& p) {
            for (const auto& s : p.service_identities()) out << CompactIdentity(s);
            return shared::FlushedOrFail(out, "failed to write compact service-identity row");
          },
          [](std::ostream& out, const Page& p) {
            for (const auto& s : p.service_identities()) {
              out << base::formatUUID(s.service_identity_id()) << "\n";
            }
            return shared::FlushedOrFail(out, "failed to write service-identity UUID");
          },
          hint));
}

}  // namespace

std::unique_ptr<cli::Command> newListCommand() {
  return shared::NewPrincipalCommand(
      {.use = "list",
       .short_help = "List readable service identities",
       .long_help = "List one stable page of service identities visible to the "
                    "authenticated principal.",
       .example = "  velmora service-identity list\n"
                  "  velmora service-identity list --owner <principal-id> -l "
                  "env=prod -q",
       .args = cli::NoArgs(),
       .calls = {.services = {"ServiceIdentityService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) {
        // The shared list flags are bound first, and --owner is then added as the filter
        // particular to this command. Its name must stay equal to the one runList passes to
        // Changed.
        shared::AddListFlags(f, o, "Maximum identities in one page",
                             "Output only service-identity UUIDs");
        f.StringVar(&o.owner, "owner", "o", "", "Exact administrative-owner UUID");
      },
      [](Command& c, const Args&, const PrincipalOptions& o) { return runList(c, o); });
}

}  // namespace velmora::commands::service_identity
