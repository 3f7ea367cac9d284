// `embedder get`, `embedder list` and `embedder delete`.
#include <fmt/format.h>

#include "api/record_json.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/embedder/embedder_commands.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/provider_list.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/provider_vocab.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/rpc_client.h"

namespace velmora::commands::embedder {
namespace {

using cli::Args;
using cli::Command;
using shared::RPCFailure;

// ---- get ------------------------------------------------------------------------------

// The texts of a call about one embedder, for the argument as typed.
shared::RecordCall embedderCall(const char* denied) {
  // Builds the error texts that get and delete share; they differ only in the permission text.
  // denied is kept as a bare pointer until the call is worded, so pass a string literal or
  // something that lives as long. The typed argument is copied into the not-found handler, because
  // the reference the outer lambda receives may be gone when the handler runs.
  return {.invalid_id = "invalid embedder ID", .wording = [denied](const std::string& arg) {
            return shared::CallWording{
                .codes = {{net::CodeNotFound,
                           [arg](const RPCFailure&) {
                             return fmt::format("embedder not found: {}", arg);
                           }},
                          {net::CodePermissionDenied,
                           [denied](const RPCFailure&) { return std::string(denied); }}}};
          }};
}

// includeCredentials is used twice: it is set on the request, and it is given to the JSON writer.
// Keep the two in step, or the output would be shaped for a different request than the one sent.
// The lambdas capture this function's parameters by reference, so they must not be kept beyond
// this call.
Status runGet(Command& cmd, bool includeCredentials, const std::string& arg) {
  return shared::RunGetByID(
      cmd, arg, embedderCall("you don't have permission to access this embedder"), Client,
      shared::RequestWithID(
          &v1::GetEmbedderRequest::mutable_embedder_id,
          [&](v1::GetEmbedderRequest& req) { req.set_include_credentials(includeCredentials); }),
      &api::EmbedderServiceClient::GetEmbedder, [&](const v1::Embedder& e) {
        return shared::writeProviderGetJSON(cmd, e, includeCredentials);
      });
}

// ---- list -----------------------------------------------------------------------------

struct listOptions {
  // Holds one entry for every --label given, still as typed; setProviderListFilters takes them
  // from here into the request.
  std::vector<std::string> labels;
  std::string providerType, owner, format = "table";
  bool noTrunc = false, quiet = false;
};

// Checks the format, turns the filter flags into a request, makes the call and prints the reply.
// The format, quiet and noTrunc options affect the printing alone and are not put into the
// request.
Status runList(Command& cmd, const listOptions& o) {
  // Checked first, so an unknown format name ends the command before a request is built or sent.
  // It is also the one failure here that returns before usage is silenced.
  if (auto st = shared::CheckFormat(shared::kListFormat, o.format); !st) {
    return std::unexpected(st.error());
  }
  cmd.SilenceUsage();
  v1::ListEmbeddersRequest req;
  // Fills the label, owner and provider type filters of req. If one of them is refused, the error
  // is returned and nothing is sent.
  if (auto st = shared::setProviderListFilters(cmd, o.labels, o.owner, o.providerType, req); !st) {
    return st;
  }

  // Both texts carry the server's message after a short prefix: a message of "bad label" under
  // CodeInvalidArgument gives "invalid request: bad label". Other codes get no wording here and
  // are left to WordedCall.
  auto reply = embedder::WordedCall(
      cmd, &api::EmbedderServiceClient::ListEmbedders, req,
      {{net::CodeInvalidArgument,
        [](const RPCFailure& f) { return fmt::format("invalid request: {}", f.msg); }},
       {net::CodePermissionDenied,
        [](const RPCFailure& f) { return fmt::format("permission denied: {}", f.msg); }}});
  if (!reply) return std::unexpected(reply.error());
  // The first dereference opens the result and the second reaches the message it holds. resp is a
  // reference into reply, so reply has to stay in scope until the list is printed.
  const v1::ListEmbeddersResponse& resp = **reply;
  // Describes what differs for embedders and leaves the layout to the shared printer. The extra
  // column shows the dimensionality, converted to text as is, so an embedder with 0 prints "0" and
  // not a blank.
  return shared::PrintProviderList(
      cmd.Out(), resp, resp.embedders(),
      shared::ProviderListTable<v1::Embedder>{
          .id = &v1::Embedder::embedder_id,
          .id_header = "EMBEDDER ID",
          .empty = "No embedders found matching the criteria.\n",
          .extra_header = "DIMENSIONS",
          .extra_width = 12,
          .extra = [](const v1::Embedder& e) { return std::to_string(e.dimensionality()); },
          .rule = 111},
      o.format, o.quiet, o.noTrunc);
}

// ---- delete ---------------------------------------------------------------------------

Status runDelete(Command& cmd, const std::string& arg) {
  // The request needs nothing but the ID, so RequestWithID gets no extra setter, unlike in runGet.
  // An unknown ID gives the same "embedder not found" text as get.
  return shared::RunDeleteByID(
      cmd, arg, embedderCall("you don't have permission to delete this embedder"), Client,
      shared::RequestWithID(&v1::DeleteEmbedderRequest::mutable_embedder_id),
      &api::EmbedderServiceClient::DeleteEmbedder,
      shared::DeletedText{.message = "Embedder {} deleted successfully\n"});
}

}  // namespace

CommandPtr newGetCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "get [embedder-id]",
      .short_help = "Get embedder details",
      .long_help = "Get details for a specific embedder by its ID.",
      .args = cli::ExactArgs(1),
  });
  // Keep provides the bool that both the flag and the handler refer to after this function has
  // returned. A local variable would be gone by the time the command line is parsed.
  auto& include = cmd->Keep<bool>();
  cmd->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires "
                       "READ_EMBEDDER_CREDENTIALS; output may expose secrets)");
  // Reading a[0] relies on ExactArgs(1) in the spec above; relax that and the handler needs its
  // own check.
  cmd->MutableSpec().run = [&include](Command& c, const Args& a) {
    return runGet(c, include, a[0]);
  };
  return cmd;
}

CommandPtr newListCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List embedders",
      .long_help = "List embedders in the Velmora service with filtering and output options.",
      .example = "  # List all embedders\n"
                 "  velmora embedder list\n"
                 "\n"
                 "  # Filter by two labels\n"
                 "  velmora embedder list --label env=prod --label team=search\n"
                 "\n"
                 "  # Filter by provider and by owner\n"
                 "  velmora embedder list --provider-type OPENAI\n"
                 "  velmora embedder list --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
                 "\n"
                 "  # Output formats: json (detailed), table (default, with headers), compact "
                 "(single-line)\n"
                 "  velmora embedder list --format json\n"
                 "  velmora embedder list --format table\n"
                 "  velmora embedder list --format compact\n"
                 "\n"
                 "  # Only IDs, for scripts\n"
                 "  velmora embedder list --quiet",
  });
  // The options live with the command, since the flags write into them at parse time and the
  // handler reads them later through the captured reference.
  auto& o = cmd->Keep<listOptions>();
  auto& f = cmd->Flags();
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "Filter embedders by label in key=value format (can be specified multiple "
                   "times)");
  // The provider names in the help come from the shared vocabulary, so a provider added there
  // shows up here without an edit.
  f.StringVar(
      &o.providerType, "provider-type", "p", "",
      fmt::format("Filter embedders by provider type ({})", shared::embedderProviderNamesCSV()));
  f.StringVar(&o.owner, "owner", "o", "", "Filter embedders by owner ID (UUID)");
  // runList checks the value against the same kListFormat, so the flag and the check must go on
  // using one description of the formats.
  shared::AddFormatFlag(f, o.format, shared::kListFormat);
  f.BoolVar(&o.noTrunc, "no-trunc", "", false, "Do not truncate output values");
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only embedder IDs");
  // Positional arguments are not looked at here; the list is shaped by the flags alone.
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runList(c, o); };
  return cmd;
}

CommandPtr newDeleteCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "delete [embedder-id]",
      .short_help = "Delete an embedder",
      .long_help = "Delete an embedder from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
  });
  // Nothing needs to be kept for this command, because it has no flags of its own. As in get, a[0]
  // depends on ExactArgs(1).
  cmd->MutableSpec().run = [](Command& c, const Args& a) { return runDelete(c, a[0]); };
  return cmd;
}

}  // namespace velmora::commands::embedder
