// `velmora reranker list`.
#include "api/reranker_service.h"
#include "commands/reranker/reranker_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/provider_list.h"
#include "commands/shared/provider_output.h"

namespace velmora::commands::reranker {

Status runList(Command& cmd, const listOptions& o) {
  if (auto st = shared::CheckFormat(shared::kListFormat, o.format); !st) {
    return std::unexpected(st.error());
  }
  cmd.SilenceUsage();
  v1::ListRerankersRequest req;
  if (auto st = shared::setProviderListFilters(cmd, o.labels, o.owner, o.providerType, req); !st) {
    return st;
  }
  auto reply = shared::Call(cmd, {.options = rerankerOptions("list rerankers", "", "")},
                            rerankerClient, &api::RerankerServiceClient::ListRerankers, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::ListRerankersResponse& resp = **reply;
  return shared::PrintProviderList(cmd.Out(), resp, resp.rerankers(),
                                   shared::ProviderListTable<v1::Reranker>{
                                       .id = &v1::Reranker::reranker_id,
                                       .id_header = "RERANKER ID",
                                       .empty = "No rerankers found matching the criteria.\n",
                                       .rule = 99},
                                   o.format, o.quiet, o.noTrunc);
}

}  // namespace velmora::commands::reranker
