// `velmora reranker get`.
#include <memory>

#include "api/reranker_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/reranker/reranker_common.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::reranker {

CommandPtr newGetCommand() {
  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get [reranker-id]",
      .short_help = "Get reranker details",
      .long_help = "Get details for a specific reranker by its ID.",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"RerankerService"}},
  });
  // One flag needs no options struct, so the command keeps a bare bool. The flag writes to it and
  // the run lambda reads it through the same reference, which therefore has to last as long as the
  // command.
  auto& include = get->Keep<bool>();
  get->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires "
                       "READ_RERANKER_CREDENTIALS; output may expose secrets)");
  get->MutableSpec().run = [&include](Command& c, const Args& a) {
    // include is used twice: once to ask the server for credentials and once to tell the JSON
    // writer about them. Both read the same variable, so the request and the output cannot
    // disagree. The inner lambdas capture by reference and are meant for use during this call
    // only.
    return shared::RunGetByID(
        c, a[0], rerankerCall("get reranker", "you don't have permission to access this reranker"),
        rerankerClient,
        shared::RequestWithID(
            &v1::GetRerankerRequest::mutable_reranker_id,
            [&](v1::GetRerankerRequest& req) { req.set_include_credentials(include); }),
        &api::RerankerServiceClient::GetReranker,
        [&](const v1::Reranker& r) { return shared::writeProviderGetJSON(c, r, include); });
  };
  return get;
}

}  // namespace velmora::commands::reranker
