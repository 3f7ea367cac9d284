#include "commands/shared/call_context.h"

#include "env/env.h"

namespace velmora::commands::shared {

const net::Context& commandContext(cli::Command& cmd) { return env::Of(cmd).ctx; }

Result<net::Context> authed(cli::Command& cmd) { return env::Of(cmd).Authed(env::Of(cmd).ctx); }

Status RequireAPIKey(cli::Command& cmd) {
  if (!env::Of(cmd).settings.apiKey.empty()) return Ok();
  return Fail(net::missingAPIKeyError(env::Of(cmd).lookupEnv));
}

}  // namespace velmora::commands::shared
