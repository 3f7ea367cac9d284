// `velmora llm get`.
#include "api/llm_service.h"
#include "commands/llm/llm_common.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::llm {

Status runGet(Command& cmd, bool includeCredentials, const std::string& arg) {
  return shared::RunGetByID(
      cmd, arg, llmCall("get LLM", "you don't have permission to access this LLM"), llmClient,
      shared::RequestWithID(
          &v1::GetLLMRequest::mutable_llm_id,
          [&](v1::GetLLMRequest& req) { req.set_include_credentials(includeCredentials); }),
      &api::LLMServiceClient::GetLLM,
      [&](const v1::LLM& l) { return shared::writeProviderGetJSON(cmd, l, includeCredentials); });
}

}  // namespace velmora::commands::llm
