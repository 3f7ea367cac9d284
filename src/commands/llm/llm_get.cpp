// `velmora llm get`.
#include <memory>

#include "api/llm_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/llm/llm_common.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::llm {

// Builds the command that fetches one LLM by ID and prints it as JSON. The shared get-by-ID runner
// drives the call, while the lambdas here fill the request and write the reply.
CommandPtr newGetCommand() {
  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get <llm-id>",
      .short_help = "Get an LLM by ID",
      .long_help = "Retrieve detailed information about a specific LLM by its ID.",
      .example = "  velmora llm get 6e1d4c2b-9a7f-4b3e-8d15-3c2a1b0f9e87",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"LLMService"}},
  });
  // Must outlive this function: the flag writes to it and the run callback reads it after the
  // return, so a local would dangle.
  auto& include = get->Keep<bool>();
  get->Flags().BoolVar(&include, "include-credentials", "", false,
                       "Include stored credentials in JSON output (requires READ_LLM_CREDENTIALS; "
                       "output may expose secrets)");
  // The value is read at run time, after flag parsing, and steers both sides: what the request
  // asks for and what the writer is told to show.
  get->MutableSpec().run = [&include](Command& c, const Args& a) {
    return shared::RunGetByID(
        c, a[0], llmCall("get LLM", "you don't have permission to access this LLM"), llmClient,
        shared::RequestWithID(
            &v1::GetLLMRequest::mutable_llm_id,
            [&](v1::GetLLMRequest& req) { req.set_include_credentials(include); }),
        &api::LLMServiceClient::GetLLM,
        [&](const v1::LLM& l) { return shared::writeProviderGetJSON(c, l, include); });
  };
  return get;
}

}  // namespace velmora::commands::llm
