// velmora.v1.DecisionModelService: registered decision models. Decide answers
// every question with an empty answer of the model named in the request.
#include <memory>
#include <utility>

#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/decision_model.pb.h"

namespace velmora::standin {

// Registers the stored-record calls and Decide over one store, so a model added through the former
// can be named in the latter. Decide looks the model up first and passes on the store's status if
// that fails. The store is static, so the handler can use it without a capture after this function
// has returned.
void RegisterDecisionModelService(Registry& registry, const ServiceOptions&) {
  static auto models = Store::For<v1::DecisionModel>("decision_model_id");
  Resource res = Standard("DecisionModelService", "DecisionModel", "decision_model_id");
  res.present = HideCredentialsUnlessAsked;
  AddResource(registry, *models, res);

  AddUnary<v1::DecisionRequest>(
      registry, "DecisionModelService", "Decide", [](const auto&, const auto& req) {
        Outcome model = models->Get(req.decision_model_id(), false);
        if (!model.status.ok()) return Answer(model.status);
        auto resp = std::make_unique<v1::DecisionResponse>();
        resp->set_model(static_cast<const v1::DecisionModel&>(*model.record).model_identifier());
        // Indexing the map inserts a default answer under the question's name, so the reply has
        // the same keys as the request.
        for (const auto& [name, question] : req.questions()) (*resp->mutable_answers())[name];
        return Answer(std::move(resp));
      });
}

}  // namespace velmora::standin
