// The context a command's calls run in: the command's own context from its
// environment, which the first interrupt, termination or hang-up signal
// cancels, so a call in flight ends at once.
#pragma once

#include "base/error.h"
#include "cli/command.h"
#include "net/context.h"

namespace velmora::commands::shared {

// The command's context.
const net::Context& commandContext(cli::Command& cmd);

// The command's context carrying the API-key header; without a key,
// the missing-key error.
Result<net::Context> authed(cli::Command& cmd);

// Fails with the missing-key error when the settings hold no API key.
Status RequireAPIKey(cli::Command& cmd);

}  // namespace velmora::commands::shared
