// The ping commands: ask the server to probe a registered model (embedder,
// reranker, LLM or decision model) and print the results as they stream
// back, or make one probe with --once. One builder makes the root `ping` and
// the `ping` subcommand of each model family.
#pragma once

#include <memory>
#include <string>

#include "api/ping_service.h"
#include "base/error.h"

namespace velmora::cli {
class Command;
}

namespace velmora::commands::shared {

// The PingService stub of the command's environment, over the connection's
// client with its overall time limit removed, so that a long stream is never
// cut short.
Result<std::unique_ptr<api::PingServiceClient>> NewPingClient(cli::Command& cmd);

// A ping command for the given resource name ("embedder", "LLM", ...; empty
// for the root command, which takes an optional kind word) and default
// target type.
std::unique_ptr<cli::Command> NewPingCommand(std::string name, v1::TargetType hint);

}  // namespace velmora::commands::shared
