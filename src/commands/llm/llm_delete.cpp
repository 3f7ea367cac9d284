// `velmora llm delete`.
#include "api/llm_service.h"
#include "commands/llm/llm_common.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::llm {

// Hands the shared delete-by-ID runner the LLM-specific parts: the call texts, the client, the
// request field that takes the ID, the service method and the success message.
Status runDelete(Command& cmd, const std::string& arg) {
  return shared::RunDeleteByID(
      cmd, arg, llmCall("delete LLM", "you don't have permission to delete this LLM"), llmClient,
      shared::RequestWithID(&v1::DeleteLLMRequest::mutable_llm_id),
      &api::LLMServiceClient::DeleteLLM,
      shared::DeletedText{.message = "LLM {} deleted successfully!\n"});
}

}  // namespace velmora::commands::llm
