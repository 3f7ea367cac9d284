// velmora.v1.LLMService: registered models; credentials come back only when a
// get asks for them.
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/llm.pb.h"

namespace velmora::standin {

void RegisterLLMService(Registry& registry, const ServiceOptions&) {
  static auto records = Store::For<v1::LLM>("llm_id");
  Resource res = Standard("LLMService", "LLM", "llm_id");
  res.present = HideCredentialsUnlessAsked;
  AddResource(registry, *records, res);
}

}  // namespace velmora::standin
