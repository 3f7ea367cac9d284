// The server-administration clients: the AdminService stub that drain,
// purge-jobs, the instance commands and the retrieve-log policies share.
#pragma once

#include <memory>
#include <string_view>

#include "api/admin_service.h"
#include "base/error.h"
#include "cli/command.h"

namespace velmora::commands::system {

// The AdminService stub of the command's environment (30 seconds).
Result<std::unique_ptr<api::AdminServiceClient>> sharedAdminClient(cli::Command& cmd);

// The reply field that a command prints was missing: "<what> returned an
// empty response".
Error emptyResponseError(std::string_view what);

}  // namespace velmora::commands::system
