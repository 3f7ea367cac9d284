// The replaceable sources of the server-administration clients: the
// AdminService stub that drain, purge-jobs and the retrieve-log policies
// share, and the standard health check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/admin_service.h"
#include "api/health_service.h"
#include "net/connection.h"

namespace velmora::commands::system {

using AdminClientFactory = std::function<std::unique_ptr<api::AdminServiceClient>(
    const net::HTTPClient&, const std::string& serverAddress)>;
using HealthClientFactory =
    std::function<api::HealthCheckFunc(const net::HTTPClient&, const std::string& serverAddress)>;

// Default: the stub over NewGRPCClient of the client and address.
extern AdminClientFactory adminClientFactory;
extern HealthClientFactory healthClientFactory;

// The AdminService stub over the process-wide connection (30 seconds).
std::unique_ptr<api::AdminServiceClient> sharedAdminClient();

// The reply field that a command prints was missing: "<what> returned an
// empty response".
Error emptyResponseError(std::string_view what);

}  // namespace velmora::commands::system
