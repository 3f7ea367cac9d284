// The standard gRPC health-checking service (grpc.health.v1.Health): its
// Check call over the RPC client.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace velmora::net {
class Context;
class RPCClient;
struct CallSpec;
}  // namespace velmora::net

namespace grpc::health::v1 {
class HealthCheckRequest;
class HealthCheckResponse;
}  // namespace grpc::health::v1

namespace velmora::api {

// The call description of Health/Check: unary, "/grpc.health.v1.Health/Check",
// the schema of the standard service, idempotency level unspecified.
const net::CallSpec& healthCheckSpec();

// One health check: a service name in, a serving status out.
using HealthCheckFunc =
    std::function<Result<std::unique_ptr<grpc::health::v1::HealthCheckResponse>>(
        const net::Context&, const grpc::health::v1::HealthCheckRequest&)>;

// The check call over the RPC client.
HealthCheckFunc NewHealthCheckCall(net::RPCClient client);

}  // namespace velmora::api
