#include "commands/shared/call_context.h"

#include "env/env.h"

namespace velmora::commands::shared {

const net::Context& commandContext(cli::Command& cmd) { return cmd.Env().ctx; }

Result<net::Context> authed(cli::Command& cmd) { return cmd.Env().Authed(cmd.Env().ctx); }

}  // namespace velmora::commands::shared
