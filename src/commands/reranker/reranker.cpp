// `velmora reranker ...`: reranking model endpoints.
#include <utility>

#include "api/reranker_service.h"
#include "base/error.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/reranker/reranker_common.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/ping_command.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/provider_vocab.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;

}  // namespace

CommandPtr NewRerankerCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "reranker",
      .short_help = "Manage Velmora rerankers",
      .long_help = "Create, get, list, update, and delete rerankers in the Velmora service.",
  });
  group->AddCommand(reranker::newCreateCommand());

  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get [reranker-id]",
      .short_help = "Get reranker details",
      .long_help = "Get details for a specific reranker by its ID.",
      .args = cli::ExactArgs(1),
  });
  auto& include = get->Keep<bool>();
  get->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires "
                       "READ_RERANKER_CREDENTIALS; output may expose secrets)");
  get->MutableSpec().run = [&include](Command& c, const Args& a) {
    return shared::RunGetByID(
        c, a[0],
        reranker::rerankerCall("get reranker", "you don't have permission to access this reranker"),
        reranker::rerankerClient,
        shared::RequestWithID(
            &v1::GetRerankerRequest::mutable_reranker_id,
            [&](v1::GetRerankerRequest& req) { req.set_include_credentials(include); }),
        &api::RerankerServiceClient::GetReranker,
        [&](const v1::Reranker& r) { return shared::writeProviderGetJSON(c, r, include); });
  };
  group->AddCommand(std::move(get));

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
  });
  auto& lo = list->Keep<reranker::listOptions>();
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
  list->MutableSpec().run = [&lo](Command& c, const Args&) { return reranker::runList(c, lo); };
  group->AddCommand(std::move(list));

  auto update = std::make_unique<Command>(Command::Spec{
      .use = "update [reranker-id]",
      .short_help = "Update a reranker",
      .long_help = "Update a reranker in the Velmora service.",
      .example = "  velmora reranker update <reranker-id> --display-name \"New name\"\n"
                 "  velmora reranker update <reranker-id> --endpoint-url https://api.cohere.com\n"
                 "  velmora reranker update <reranker-id> --cred-api-key co-...\n"
                 "  velmora reranker update <reranker-id> --modalities TEXT,IMAGE\n"
                 "  velmora reranker update <reranker-id> --label env=prod --label team=search "
                 "--label-strategy replace\n"
                 "  velmora reranker update <reranker-id> --label tier=gold --label-strategy merge",
      .args = cli::ExactArgs(1),
  });
  auto& uo = update->Keep<reranker::updateOptions>();
  auto& uf = update->Flags();
  shared::AddDescribeFlags(uf, uo.describe, shared::ProviderUpdateDescribeTexts("reranker"));
  shared::AddEndpointFlags(uf, uo.endpoint, shared::ProviderUpdateEndpointTexts());
  uf.StringVar(&uo.dialect, shared::kDashScopeDialectFlag, "", "",
               "New DashScope API dialect for DashScope resources only (RERANK_NATIVE_NESTED or "
               "RERANK_COMPATIBLE_FLAT)");
  uf.StringSliceVar(&uo.modalities, "modalities", "", {},
                    "New supported modalities (TEXT, IMAGE, AUDIO, VIDEO); non-empty replaces the "
                    "stored set");
  uo.creds.AddFlags(*update);
  shared::registerDashScopeAPIDialectCompletion(*update, shared::kKindReranker);
  update->MutableSpec().run = [&uo](Command& c, const Args& a) {
    return reranker::runUpdate(c, uo, a[0]);
  };
  group->AddCommand(std::move(update));

  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete [reranker-id]",
      .short_help = "Delete a reranker",
      .long_help = "Delete a reranker from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
      .run =
          [](Command& c, const Args& a) {
            return shared::RunDeleteByID(
                c, a[0],
                reranker::rerankerCall("delete reranker",
                                       "you don't have permission to delete this reranker"),
                reranker::rerankerClient,
                shared::RequestWithID(&v1::DeleteRerankerRequest::mutable_reranker_id),
                &api::RerankerServiceClient::DeleteReranker,
                shared::DeletedText{.message = "Reranker {} deleted successfully\n"});
          },
  }));
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "reranker", "reranker-id", v1::ACCESS_POLICY_RESOURCE_KIND_RERANKER, false));
  group->AddCommand(shared::NewPingCommand("reranker", v1::TARGET_TYPE_RERANKER));
  return group;
}

}  // namespace velmora::commands
