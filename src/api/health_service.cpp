/*
 * Describes the Health/Check call once and wraps an RPC client in a function that sends a request
 * and hands back an owned reply or an error.
 */
#include "api/health_service.h"

#include <mutex>
#include <utility>

#include "grpc/health/v1/health.pb.h"
#include "net/rpc_client.h"

namespace velmora::api {

const net::CallSpec& healthCheckSpec() {
  static std::once_flag once;
  static net::CallSpec spec;
  // Concurrent first callers wait here until one of them has filled the spec, so nobody sees it
  // half set; later calls just return it.
  std::call_once(once, [] {
    spec.kind = net::StreamKind::kUnary;
    spec.idempotency = net::IdempotencyLevel::kUnknown;
    spec.procedure = "/grpc.health.v1.Health/Check";
    const auto* service =
        grpc::health::v1::HealthCheckRequest::descriptor()->file()->FindServiceByName("Health");
    spec.schema = service != nullptr ? service->FindMethodByName("Check") : nullptr;
  });
  return spec;
}

HealthCheckFunc NewHealthCheckCall(net::RPCClient client) {
  return [client = std::move(client)](const net::Context& ctx,
                                      const grpc::health::v1::HealthCheckRequest& req)
             -> Result<std::unique_ptr<grpc::health::v1::HealthCheckResponse>> {
    const net::CallSpec& spec = healthCheckSpec();
    // A failed schema lookup stays null in the shared spec, so each check then ends here, before
    // anything is sent.
    if (spec.schema == nullptr) return Failf("no schema for procedure {}", spec.procedure);
    auto reply = std::make_unique<grpc::health::v1::HealthCheckResponse>();
    if (auto st = client.CallUnary(ctx, spec, req, reply.get()); !st) {
      return std::unexpected(st.error());
    }
    return reply;
  };
}

}  // namespace velmora::api
