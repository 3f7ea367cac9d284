// The commands of the embedder family, assembled into the group in
// embedder.cpp.
#pragma once

#include <functional>
#include <memory>

#include "api/embedder_service.h"
#include "commands/families.h"
#include "env/env.h"

namespace velmora::commands::embedder {

// The stub every embedder command calls, from the command's environment.
inline Result<std::unique_ptr<api::EmbedderServiceClient>> Client(cli::Command& cmd) {
  return cmd.Env().Client(api::NewEmbedderServiceClient);
}

CommandPtr newGetCommand();
CommandPtr newListCommand();
CommandPtr newDeleteCommand();

}  // namespace velmora::commands::embedder
