// The stub of velmora.v1.DecisionModelService: decision models and decisions.
#pragma once

#include <memory>

#include <google/protobuf/empty.pb.h>

#include "api/stub.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/decision_model.pb.h"

namespace velmora::api {

// The call descriptions of its RPCs, in the order of the service definition.
extern MethodSpec decisionModelServiceCreateDecisionModelSpec;
extern MethodSpec decisionModelServiceGetDecisionModelSpec;
extern MethodSpec decisionModelServiceListDecisionModelsSpec;
extern MethodSpec decisionModelServiceUpdateDecisionModelSpec;
extern MethodSpec decisionModelServiceDeleteDecisionModelSpec;
extern MethodSpec decisionModelServiceDecideSpec;

class DecisionModelServiceClient {
 public:
  virtual ~DecisionModelServiceClient() = default;
  virtual Result<std::unique_ptr<v1::DecisionModel>> CreateDecisionModel(
      const net::Context& ctx, const v1::CreateDecisionModelRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::DecisionModel>> GetDecisionModel(
      const net::Context& ctx, const v1::GetDecisionModelRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::ListDecisionModelsResponse>> ListDecisionModels(
      const net::Context& ctx, const v1::ListDecisionModelsRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::DecisionModel>> UpdateDecisionModel(
      const net::Context& ctx, const v1::UpdateDecisionModelRequest& req) = 0;
  virtual Result<std::unique_ptr<google::protobuf::Empty>> DeleteDecisionModel(
      const net::Context& ctx, const v1::DeleteDecisionModelRequest& req) = 0;
  virtual Result<std::unique_ptr<v1::DecisionResponse>> Decide(const net::Context& ctx,
                                                               const v1::DecisionRequest& req) = 0;
};

// The stub over the RPC client; it does no other work and cannot fail.
std::unique_ptr<DecisionModelServiceClient> NewDecisionModelServiceClient(net::RPCClient client);

}  // namespace velmora::api
