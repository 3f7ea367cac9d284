// The commands of the embedder family, assembled into the group in
// embedder.cpp.
#pragma once

#include <functional>
#include <memory>

#include "api/embedder_service.h"
#include "commands/families.h"

namespace velmora::commands::embedder {

// The stub every embedder command calls, over the shared connection (30 s).
extern std::function<std::unique_ptr<api::EmbedderServiceClient>()> embedderClientFactory;

CommandPtr newGetCommand();
CommandPtr newListCommand();
CommandPtr newDeleteCommand();

}  // namespace velmora::commands::embedder
