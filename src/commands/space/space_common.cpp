/*
 * Supplies the client factory that create, get, list, update and delete pass to the shared
 * runners, and the JSON printer with which get and update show a space.
 */
#include "commands/space/space_common.h"

#include <ostream>

#include "api/record_json.h"
#include "api/space_service.h"
#include "env/env.h"

namespace velmora::commands::space {

using cli::Args;
using cli::Command;

Result<std::unique_ptr<api::SpaceServiceClient>> spaceClient(Command& cmd) {
  return env::Of(cmd).Client(api::NewSpaceServiceClient);
}

Status printSpaceJSON(Command& cmd, const v1::Space& s) {
  auto json = api::formatProtoMessageAsJSON(s);
  // Returning here, before the first write, keeps a formatting error from leaving partial output.
  if (!json) return WrapErr("error formatting response as JSON", json.error());
  cmd.Out() << *json << "\n";
  return Ok();
}

}  // namespace velmora::commands::space
