// The quick start's one view of the server: the Client interface over the
// embedder, LLM, reranker, space, access-policy and ping services, with a time
// limit and the server API key on every call and one error code per failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/access_policy_service.h"
#include "api/embedder_service.h"
#include "api/llm_service.h"
#include "api/ping_service.h"
#include "api/reranker_service.h"
#include "api/space_service.h"
#include "base/error.h"
#include "quickstart/run.h"

namespace velmora::v1 {
class PingResult;
}  // namespace velmora::v1

namespace velmora::net {
struct ConnectOptions;
}  // namespace velmora::net

namespace velmora::quickstart {

inline constexpr std::chrono::seconds quickstartRPCTimeout{30};
inline constexpr std::chrono::seconds quickstartLLMPingTimeout{35};
inline constexpr std::chrono::seconds quickstartConnectTimeout{35};

// The six stubs the client calls; made once and never changed.
struct QuickstartStubs {
  std::unique_ptr<api::EmbedderServiceClient> embedders;
  std::unique_ptr<api::LLMServiceClient> llms;
  std::unique_ptr<api::RerankerServiceClient> rerankers;
  std::unique_ptr<api::SpaceServiceClient> spaces;
  std::unique_ptr<api::AccessPolicyServiceClient> access;
  std::unique_ptr<api::PingServiceClient> pings;
};

// The Client for the server at address: fails with ErrNoServerKey before
// any connection when apiKey is empty, else connects (35 s at most,
// with the environment and notice stream of connect) and makes the six stubs
// over the connection.
// The missing server key (the caller words it).
inline constexpr Sentinel ErrNoServerKey{"API key is required"};

Result<std::unique_ptr<Client>> newQuickstartRPCClient(std::string_view address, std::string apiKey,
                                                       const net::ConnectOptions& connect);

// The error code of a failed call: from the gRPC status found in err's chain.
std::string_view quickstartErrorCode(int grpcCode);
// err wrapped as an APIError with the code of its gRPC status.
Error quickstartAPIError(const Error& err);

// The probe a ping result stands for.
Probe mapQuickstartProbe(const v1::PingResult& result);

}  // namespace velmora::quickstart
