// `velmora reranker list`.
#include <memory>
#include <string>
#include <vector>

#include "api/reranker_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/reranker/reranker_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/provider_list.h"
#include "commands/shared/provider_output.h"

namespace velmora::commands::reranker {
namespace {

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
  auto& lo = list->Keep<listOptions>();
  auto& lf = list->Flags();
  lf.StringSliceVar(&lo.labels, "label", "l", {},
                    "Filter rerankers by label in key=value format (can be specified multiple "
                    "times)");
  lf.StringVar(&lo.providerType, "provider-type", "p", "",
               "Filter rerankers by provider type (VLLM, TEI, VOYAGE, COHERE, JINA, DASHSCOPE)");
  lf.StringVar(&lo.owner, "owner", "o", "", "Filter rerankers by owner ID (UUID)");
  shared::AddFormatFlag(lf, lo.format, shared::kListFormat);
  lf.BoolVar(&lo.noTrunc, "no-trunc", "", false, "Do not truncate output values");
  lf.BoolVar(&lo.quiet, "quiet", "q", false, "Output only reranker IDs");
  list->MutableSpec().run = [&lo](Command& c, const Args&) { return runList(c, lo); };
  return list;
}

}  // namespace velmora::commands::reranker
