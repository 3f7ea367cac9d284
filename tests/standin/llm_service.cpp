// velmora.v1.LLMService: registered models; credentials come back only when a
// get asks for them. A create that leaves function calling open for a model
// of the gpt-4 family gets it inferred, with the notice a server sends.
#include <memory>
#include <utility>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "standin/scenario.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/llm.pb.h"

namespace velmora::standin {

void RegisterLLMService(Registry& registry, const ServiceOptions& opts) {
  static auto records = Store::For<v1::LLM>("llm_id");
  Resource res = Standard("LLMService", "LLM", "llm_id");
  res.present = HideCredentialsUnlessAsked;
  res.create.clear();
  AddResource(registry, *records, res);
  if (opts.scenario != nullptr) SeedRecords(*records, opts.scenario->Seed("llms"));

  AddUnary<v1::CreateLLMRequest>(
      registry, "LLMService", "CreateLLM", [](const auto&, const auto& req) {
        const bool infer = req.model_identifier().starts_with("gpt-4") &&
                           !req.capabilities().has_supports_function_calling();
        Outcome made = records->Create(req, "llm_id", [&](Message* r) {
          if (infer) {
            static_cast<v1::LLM*>(r)->mutable_capabilities()->set_supports_function_calling(true);
          }
          return grpc::Status::OK;
        });
        if (!made.status.ok()) return Answer(made.status);
        auto resp = std::make_unique<v1::CreateLLMResponse>();
        resp->mutable_llm()->CopyFrom(*made.record);
        resp->mutable_llm()->clear_credentials();
        if (infer) {
          v1::VelmoraStatus* s = resp->add_statuses();
          s->set_code(v1::LLM_CAPABILITY_INFERRED);
          s->set_message("capability inferred from the model family");
          (*s->mutable_details())["capability"] = "supports_function_calling";
          (*s->mutable_details())["inferred_value"] = "true";
          (*s->mutable_details())["model_family"] = "gpt-4";
        }
        return Answer(std::move(resp));
      });
}

}  // namespace velmora::standin
