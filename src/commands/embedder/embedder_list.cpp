// `velmora embedder list`.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "api/embedder_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/embedder/embedder_common.h"
#include "commands/families.h"
#include "commands/shared/provider_list.h"
#include "commands/shared/provider_vocab.h"
#include "commands/shared/rpc_errors.h"
#include "net/rpc_client.h"

namespace velmora::commands::embedder {
namespace {

using cli::Args;
using cli::Command;
using shared::RPCFailure;

// Sends one list request and prints its reply. StartProviderList fills req from the flag values,
// and its failure ends the command before the call; PrintProviderList later gets the same values
// for the output.
Status runList(Command& cmd, const shared::ProviderListValues& o) {
  v1::ListEmbeddersRequest req;
  VELMORA_TRY(shared::StartProviderList(cmd, o, req));
  // No operation name is passed, unlike in create, so an empty reply is not turned into an error:
  // a filter that matches nothing is a normal result with its own text.
  auto reply = embedder::WordedCall(
      cmd, &api::EmbedderServiceClient::ListEmbedders, req,
      {{net::CodeInvalidArgument,
        [](const RPCFailure& f) { return fmt::format("invalid request: {}", f.msg); }},
       {net::CodePermissionDenied,
        [](const RPCFailure& f) { return fmt::format("permission denied: {}", f.msg); }}});
  if (!reply) return std::unexpected(reply.error());
  // Refers into reply, which must stay alive until printing is done.
  const v1::ListEmbeddersResponse& resp = **reply;
  // Supplies only what is particular to embedders: how to read the ID, the text for no matches,
  // and one extra column, where a dimensionality of 1024 appears as "1024" under DIMENSIONS.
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
      o);
}

}  // namespace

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
      .calls = {.services = {"EmbedderService"}},
  });
  // One object takes the flag values and is read by runList, so it is kept with the command to
  // outlive this function.
  auto& o = cmd->Keep<shared::ProviderListValues>();
  shared::AddProviderListFlags(cmd->Flags(), o, "embedder", shared::embedderProviderNamesCSV());
  // The positional arguments are ignored; filters and format come from the flags alone.
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runList(c, o); };
  return cmd;
}

}  // namespace velmora::commands::embedder
