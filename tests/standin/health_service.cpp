// grpc.health.v1.Health: the standard health check. The aggregate (empty
// service name) is SERVING until the server is drained, NOT_SERVING after;
// a service the server offers is SERVING; any other name is SERVICE_UNKNOWN.
// A scenario rule for "grpc.health.v1.Health/Check" can script any answer.
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "api/registry.h"
#include "base/text.h"
#include "grpc/health/v1/health.pb.h"
#include "standin/server.h"
#include "standin/services.h"

namespace velmora::standin {

void RegisterHealthService(Registry& registry) {
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  registry.Add("/grpc.health.v1.Health/Check", [](const Call&, const Requests& reqs) {
    Reply reply;
    const auto* req =
        reqs.empty() ? nullptr : dynamic_cast<const HealthCheckRequest*>(reqs[0].get());
    if (req == nullptr) {
      reply.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request");
      return reply;
    }
    HealthCheckResponse resp;
    const std::string name(base::TrimSpace(req->service()));
    if (name.empty()) {
      resp.set_status(Draining() ? HealthCheckResponse::NOT_SERVING : HealthCheckResponse::SERVING);
    } else if (api::FindService(name) != nullptr) {
      resp.set_status(HealthCheckResponse::SERVING);
    } else {
      resp.set_status(HealthCheckResponse::SERVICE_UNKNOWN);
    }
    reply.messages.push_back(Own(std::move(resp)));
    return reply;
  });
}

}  // namespace velmora::standin
