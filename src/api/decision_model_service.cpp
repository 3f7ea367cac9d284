/*
 * Lets callers manage decision models and ask for decisions through one interface. Five methods
 * create, read, list, update and delete models, and Decide sends a decision request over the same
 * RPCClient. All six follow one path: the override chooses a spec and a response type, and
 * CallUnary does the rest and supplies the Result. The object returned by the factory holds only
 * the RPCClient, so models are not cached between calls.
 */
#include "api/decision_model_service.h"

namespace velmora::api {

// Names the rpc by proto file, service and method; the override of the same name in the class
// below passes it on.
MethodSpec decisionModelServiceCreateDecisionModelSpec{
    "velmora/v1/decision_model.proto", "DecisionModelService", "CreateDecisionModel"};
MethodSpec decisionModelServiceGetDecisionModelSpec{"velmora/v1/decision_model.proto",
                                                    "DecisionModelService", "GetDecisionModel"};
MethodSpec decisionModelServiceListDecisionModelsSpec{"velmora/v1/decision_model.proto",
                                                      "DecisionModelService", "ListDecisionModels"};
MethodSpec decisionModelServiceUpdateDecisionModelSpec{
    "velmora/v1/decision_model.proto", "DecisionModelService", "UpdateDecisionModel"};
MethodSpec decisionModelServiceDeleteDecisionModelSpec{
    "velmora/v1/decision_model.proto", "DecisionModelService", "DeleteDecisionModel"};
MethodSpec decisionModelServiceDecideSpec{"velmora/v1/decision_model.proto", "DecisionModelService",
                                          "Decide"};

namespace {

// Local implementation of the interface. A new rpc needs a spec above and an override here that
// uses it.
class decisionModelServiceClient : public DecisionModelServiceClient {
 public:
  explicit decisionModelServiceClient(net::RPCClient client) : client_(std::move(client)) {}

  Result<std::unique_ptr<v1::DecisionModel>> CreateDecisionModel(
      const net::Context& ctx, const v1::CreateDecisionModelRequest& req) override {
    // Create, get and update all yield the bare DecisionModel, so only the spec and the request
    // tell these calls apart.
    return CallUnary<v1::DecisionModel>(client_, ctx, decisionModelServiceCreateDecisionModelSpec,
                                        req);
  }

  Result<std::unique_ptr<v1::DecisionModel>> GetDecisionModel(
      const net::Context& ctx, const v1::GetDecisionModelRequest& req) override {
    return CallUnary<v1::DecisionModel>(client_, ctx, decisionModelServiceGetDecisionModelSpec,
                                        req);
  }

  Result<std::unique_ptr<v1::ListDecisionModelsResponse>> ListDecisionModels(
      const net::Context& ctx, const v1::ListDecisionModelsRequest& req) override {
    return CallUnary<v1::ListDecisionModelsResponse>(
        client_, ctx, decisionModelServiceListDecisionModelsSpec, req);
  }

  Result<std::unique_ptr<v1::DecisionModel>> UpdateDecisionModel(
      const net::Context& ctx, const v1::UpdateDecisionModelRequest& req) override {
    return CallUnary<v1::DecisionModel>(client_, ctx, decisionModelServiceUpdateDecisionModelSpec,
                                        req);
  }

  Result<std::unique_ptr<google::protobuf::Empty>> DeleteDecisionModel(
      const net::Context& ctx, const v1::DeleteDecisionModelRequest& req) override {
    // There is nothing to read in the Empty response; callers look at the Result to learn whether
    // the deletion succeeded.
    return CallUnary<google::protobuf::Empty>(client_, ctx,
                                              decisionModelServiceDeleteDecisionModelSpec, req);
  }

  Result<std::unique_ptr<v1::DecisionResponse>> Decide(const net::Context& ctx,
                                                       const v1::DecisionRequest& req) override {
    // The message types are DecisionRequest and DecisionResponse, although the method in the spec
    // is called "Decide".
    return CallUnary<v1::DecisionResponse>(client_, ctx, decisionModelServiceDecideSpec, req);
  }

 private:
  net::RPCClient client_;
};

}  // namespace

// Returns the interface type, so callers do not depend on the concrete class.
std::unique_ptr<DecisionModelServiceClient> NewDecisionModelServiceClient(net::RPCClient client) {
  return std::make_unique<decisionModelServiceClient>(std::move(client));
}

}  // namespace velmora::api
