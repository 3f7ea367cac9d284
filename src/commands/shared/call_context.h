// The context a command's calls run in: the command's own context from its
// environment, which the first interrupt, termination or hang-up signal
// cancels, so a call in flight ends at once. Also the API key a call carries
// and the words of its absence.
#pragma once

#include "base/error.h"
#include "net/context.h"

namespace velmora {
struct ResolvedSettings;
}

namespace velmora::cli {
class Command;
}

namespace velmora::env {
class Env;
}

namespace velmora::commands::shared {

// The command's context.
const net::Context& commandContext(cli::Command& cmd);

// Why the settings hold no API key, in the words of the profile file's
// current profile as the settings were resolved from it.
Error MissingAPIKeyError(const ResolvedSettings& settings);

// Fails with the missing-key error when the settings hold no API key.
Status RequireAPIKey(cli::Command& cmd);

}  // namespace velmora::commands::shared
