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

// base carrying the settings' API key as request header; without a key,
// the missing-key error.
Result<net::Context> Keyed(const ResolvedSettings& settings, const net::Context& base);

// The same with the settings of env.
Result<net::Context> Keyed(const env::Env& env, const net::Context& base);

// Fails with the missing-key error when the settings hold no API key.
Status RequireAPIKey(cli::Command& cmd);

}  // namespace velmora::commands::shared
