// What the server-administration verbs share: the AdminService stub that
// drain, purge-jobs, the instance commands and the retrieve-log policies use,
// and the rendering of the instance that instance and transfer-ownership print.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::v1 {
class VelmoraInstance;
}  // namespace velmora::v1

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::api {
class AdminServiceClient;
}  // namespace velmora::api

namespace velmora::commands::system {

// The AdminService stub of the command's environment (30 seconds).
Result<std::unique_ptr<api::AdminServiceClient>> sharedAdminClient(cli::Command& cmd);

// The reply field that a command prints was missing: "<what> returned an
// empty response".
Error emptyResponseError(std::string_view what);

// The instance in the format of the command (quiet, compact or json); label
// names it in the write errors.
Status renderInstance(cli::Command& cmd, const v1::VelmoraInstance& instance,
                      const std::string& format, std::string_view label);

}  // namespace velmora::commands::system
