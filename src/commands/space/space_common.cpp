#include "commands/space/space_common.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/space_service.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/call.h"
#include "commands/shared/chunking_flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/label_update.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/rpc_client.h"

namespace velmora::commands::space {

using cli::Args;
using cli::Command;

Result<std::unique_ptr<api::SpaceServiceClient>> spaceClient(Command& cmd) {
  return env::Of(cmd).Client(api::NewSpaceServiceClient);
}

Status printSpaceJSON(Command& cmd, const v1::Space& s) {
  auto json = api::formatProtoMessageAsJSON(s);
  if (!json) return WrapErr("error formatting response as JSON", json.error());
  cmd.Out() << *json << "\n";
  return Ok();
}

}  // namespace velmora::commands::space
