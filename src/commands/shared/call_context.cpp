#include "commands/shared/call_context.h"

#include "env/env.h"

namespace velmora::commands::shared {

const net::Context& commandContext(cli::Command& cmd) { return cmd.Env().ctx; }

Result<net::Context> authed(cli::Command& cmd) { return cmd.Env().Authed(cmd.Env().ctx); }

Status RequireAPIKey(cli::Command& cmd) {
  if (!cmd.Env().settings.apiKey.empty()) return Ok();
  return Fail(net::missingAPIKeyError(cmd.Env().lookupEnv));
}

}  // namespace velmora::commands::shared
