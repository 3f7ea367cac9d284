#include "commands/shared/call_context.h"

#include "env/env.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {

const net::Context& commandContext(cli::Command& cmd) { return cmd.Env().ctx; }

Result<net::Context> authed(cli::Command& cmd) { return net::addAuthHeader(cmd.Env().ctx); }

}  // namespace velmora::commands::shared
