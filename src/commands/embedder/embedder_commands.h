// The commands of the embedder family, assembled into the group in
// embedder.cpp.
#pragma once

#include <functional>
#include <memory>

#include "api/embedder_service.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"

namespace velmora::commands::embedder {

// The stub every embedder command calls, from the command's environment.
inline Result<std::unique_ptr<api::EmbedderServiceClient>> Client(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewEmbedderServiceClient);
}

// A call whose failures the command words itself, code by code.
template <typename Send, typename Request>
auto WordedCall(cli::Command& cmd, Send send, const Request& req,
                const shared::RPCWording& wording) {
  return shared::Call(cmd, {.wording = shared::CallWording{.codes = wording}}, Client, send, req);
}

CommandPtr newGetCommand();
CommandPtr newListCommand();
CommandPtr newDeleteCommand();

}  // namespace velmora::commands::embedder
