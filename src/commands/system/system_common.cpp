/*
 * Fetches the admin client from the command's environment and writes an instance to the command's
 * output. renderInstance tests for quiet, then compact, and treats any other name as JSON, so a
 * caller must check the format name first.
 */
#include "commands/system/system_common.h"

#include <ostream>

#include <fmt/format.h>

#include "api/admin_service.h"
#include "api/record_json.h"
#include "base/uuid.h"
#include "commands/shared/call.h"
#include "env/env.h"
#include "velmora/v1/admin.pb.h"

namespace velmora::commands::system {

Result<std::unique_ptr<api::AdminServiceClient>> sharedAdminClient(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewAdminServiceClient);
}

Error emptyResponseError(std::string_view what) { return shared::EmptyReply(what); }

Status renderInstance(cli::Command& cmd, const v1::VelmoraInstance& instance,
                      const std::string& format, std::string_view label) {
  std::ostream& out = cmd.Out();
  if (format == "quiet") {
    out << base::formatUUID(instance.instance_id()) << "\n";
    // The stream is tested after the write, so an output error it has recorded becomes a failed
    // status and not a silent success.
    if (!out) return Failf("failed to write {} UUID: write error", label);
    return {};
  }
  if (format == "compact") {
    out << base::formatUUID(instance.instance_id()) << "\t" << base::formatUUID(instance.owner_id())
        << "\n";
    if (!out) return Failf("failed to write compact {}: write error", label);
    return {};
  }
  // The conversion is finished before anything is written, so a failed one leaves the output
  // empty.
  auto json = api::formatProtoMessageAsJSON(instance);
  if (!json) return WrapErr(fmt::format("failed to format {} as JSON", label), json.error());
  out << *json << "\n";
  if (!out) return Failf("failed to write {} JSON: write error", label);
  return {};
}

}  // namespace velmora::commands::system
