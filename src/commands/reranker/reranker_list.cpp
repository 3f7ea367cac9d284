// `velmora reranker list`.
#include <memory>

#include "api/reranker_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "commands/reranker/reranker_common.h"
#include "commands/shared/call.h"
#include "commands/shared/provider_list.h"

namespace velmora::commands::reranker {
namespace {

// Fills the request from the flags, sends it once and hands the reply to the shared printer. If
// StartProviderList rejects a flag value, the function returns before a client is made or anything
// is printed.
Status runList(Command& cmd, const shared::ProviderListValues& o) {
  v1::ListRerankersRequest req;
  VELMORA_TRY(shared::StartProviderList(cmd, o, req));
  // A list concerns no single record, so the ID is empty. rerankerOptions then sets neither the
  // not-found nor the permission text, which is why the last argument can be empty too. The
  // operation name and the single rate-limit retry still apply.
  auto reply = shared::Call(cmd, {.options = rerankerOptions("list rerankers", "", "")},
                            rerankerClient, &api::RerankerServiceClient::ListRerankers, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::ListRerankersResponse& resp = **reply;
  // The printer receives both the whole response and the records inside it. Both refer into reply,
  // which lives until this function returns. The table describes what is particular to rerankers:
  // the getter for the ID, its column header and the text for an empty result.
  return shared::PrintProviderList(cmd.Out(), resp, resp.rerankers(),
                                   shared::ProviderListTable<v1::Reranker>{
                                       .id = &v1::Reranker::reranker_id,
                                       .id_header = "RERANKER ID",
                                       .empty = "No rerankers found matching the criteria.\n",
                                       .rule = 99},
                                   o);
}

}  // namespace

CommandPtr newListCommand() {
  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List rerankers",
      .long_help = "List rerankers in the Velmora service with filtering and output options.",
      .example = "  # List all rerankers\n"
                 "  velmora reranker list\n"
                 "\n"
                 "  # Filter by two labels, by provider, by owner\n"
                 "  velmora reranker list --label env=prod --label team=search\n"
                 "  velmora reranker list --provider-type VLLM\n"
                 "  velmora reranker list --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
                 "\n"
                 "  # Detailed JSON output, tabular output with headers (default), compact "
                 "single-line format\n"
                 "  velmora reranker list --format json\n"
                 "  velmora reranker list --format table\n"
                 "  velmora reranker list --format compact\n"
                 "\n"
                 "  # IDs only\n"
                 "  velmora reranker list --quiet",
      .calls = {.services = {"RerankerService"}},
  });
  // The list values belong to the command, so the flags registered next and the run lambda work on
  // the same object after this function has returned.
  auto& o = list->Keep<shared::ProviderListValues>();
  shared::AddProviderListFlags(list->Flags(), o, "reranker",
                               "VLLM, TEI, VOYAGE, COHERE, JINA, DASHSCOPE");
  list->MutableSpec().run = [&o](Command& c, const Args&) { return runList(c, o); };
  return list;
}

}  // namespace velmora::commands::reranker
