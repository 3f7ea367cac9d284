// The road of a quick start after the user confirmed: receipt directory and
// store, the run's operation lock, the recovery commands, saving the run,
// connecting, the engine and the result. Also the collaborators used at
// registration and the `retry` and `undo` subcommands.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "commands/quickstart/quickstart.h"
#include "quickstart/run.h"

namespace velmora::commands::quickstart {

// Runs a confirmed run: key is the normalised provider key (empty for an
// undo), format the normalised output format.
Status ExecuteQuickstart(cli::Command& cmd, const quickstartCommandDeps& deps,
                         const quickstartCommandOptions& options, std::string_view format,
                         qs::Run& run, const std::string& key, bool undo);

// The collaborators of the registered command: the server client factory,
// the current server address and the receipt directory under the home
// directory.
quickstartCommandDeps defaultQuickstartDeps();

// Adds `retry` and `undo` under `quickstart`.
void addQuickstartResumeCommands(cli::Command& quickstart, const quickstartCommandDeps& deps);

}  // namespace velmora::commands::quickstart
