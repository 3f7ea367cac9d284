// `embedder get`, `embedder list` and `embedder delete`.
#include <fmt/format.h>

#include "api/record_json.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/embedder/embedder_commands.h"
#include "commands/shared/call_context.h"
#include "commands/shared/format_flag.h"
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
  return {
      .invalid_id = "invalid embedder ID",
      .options =
          [denied](const std::string& arg) {
            return shared::WordedCallOptions(
                {{net::CodeNotFound,
                  [arg](const RPCFailure&) { return fmt::format("embedder not found: {}", arg); }},
                 {net::CodePermissionDenied,
                  [denied](const RPCFailure&) { return std::string(denied); }}});
          },
      .call = {.worded = true}};
}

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
  std::vector<std::string> labels;
  std::string providerType, owner, format = "table";
  bool noTrunc = false, quiet = false;
};

Status runList(Command& cmd, const listOptions& o) {
  if (auto st = shared::CheckFormat(shared::kListFormat, o.format); !st) {
    return std::unexpected(st.error());
  }
  cmd.SilenceUsage();
  v1::ListEmbeddersRequest req;
  if (auto st = shared::setProviderListFilters(cmd, o.labels, o.owner, o.providerType, req); !st) {
    return st;
  }

  auto client_made = Client(cmd);

  if (!client_made) return std::unexpected(client_made.error());

  auto client = std::move(*client_made);
  auto ctx = shared::authed(cmd);
  if (!ctx) return std::unexpected(ctx.error());
  auto reply = shared::InvokeWorded(
      *ctx, [&](const net::Context& c) { return client->ListEmbedders(c, req); },
      {{net::CodeInvalidArgument,
        [](const RPCFailure& f) { return fmt::format("invalid request: {}", f.msg); }},
       {net::CodePermissionDenied,
        [](const RPCFailure& f) { return fmt::format("permission denied: {}", f.msg); }}});
  if (!reply) return std::unexpected(reply.error());
  const v1::ListEmbeddersResponse& resp = **reply;
  std::ostream& out = cmd.Out();
  if (o.quiet) {
    for (const auto& e : resp.embedders()) {
      out << shared::formatRecordID(e.embedder_id(), false) << "\n";
    }
    return Ok();
  }
  if (o.format == "json") {
    auto json = api::formatProtoMessageAsJSON(resp);
    if (!json) return WrapErr("error formatting response as JSON", json.error());
    out << *json << "\n";
    return Ok();
  }
  auto name = [&o](const v1::Embedder& e) {
    return base::EscapeControls(base::truncateMaybe(e.display_name(), 30, o.noTrunc));
  };
  auto provider = [](const v1::Embedder& e) {
    return shared::enumShortName(e.provider_type(), "PROVIDER_TYPE_");
  };
  if (o.format == "compact") {
    for (const auto& e : resp.embedders()) {
      out << fmt::format("{}\t{}\t{}\t{}\n", shared::formatRecordID(e.embedder_id(), false),
                         name(e), provider(e),
                         base::formatTimestamp(e.has_created_at() ? &e.created_at() : nullptr));
    }
    return Ok();
  }
  if (resp.embedders().empty()) {
    out << "No embedders found matching the criteria.\n";
    return Ok();
  }
  auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                 std::string_view e) {
    out << shared::padRight(a, 36) << " " << shared::padRight(b, 30) << " "
        << shared::padRight(c, 10) << " " << shared::padRight(d, 12) << " "
        << shared::padRight(e, 20) << "\n";
  };
  row("EMBEDDER ID", "DISPLAY NAME", "PROVIDER", "DIMENSIONS", "CREATED");
  out << std::string(111, '-') << "\n";
  for (const auto& e : resp.embedders()) {
    row(shared::formatRecordID(e.embedder_id(), false), name(e), provider(e),
        std::to_string(e.dimensionality()),
        shared::tableTime(e.has_created_at() ? &e.created_at() : nullptr));
  }
  return Ok();
}

// ---- delete ---------------------------------------------------------------------------

Status runDelete(Command& cmd, const std::string& arg) {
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
  auto& include = cmd->Keep<bool>();
  cmd->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires "
                       "READ_EMBEDDER_CREDENTIALS; output may expose secrets)");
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
  auto& o = cmd->Keep<listOptions>();
  auto& f = cmd->Flags();
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "Filter embedders by label in key=value format (can be specified multiple "
                   "times)");
  f.StringVar(
      &o.providerType, "provider-type", "p", "",
      fmt::format("Filter embedders by provider type ({})", shared::embedderProviderNamesCSV()));
  f.StringVar(&o.owner, "owner", "o", "", "Filter embedders by owner ID (UUID)");
  shared::AddFormatFlag(f, o.format, shared::kListFormat);
  f.BoolVar(&o.noTrunc, "no-trunc", "", false, "Do not truncate output values");
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only embedder IDs");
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
  cmd->MutableSpec().run = [](Command& c, const Args& a) { return runDelete(c, a[0]); };
  return cmd;
}

}  // namespace velmora::commands::embedder
