// What the `velmora embedder` verbs share: the client, the worded call, the
// record call of get and delete, and the distribution types of create and
// update.
#pragma once

#include <memory>
#include <string_view>

#include "api/embedder_service.h"
#include "base/error.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"

namespace velmora::cli {
class Command;
}

namespace velmora::commands::embedder {

// The stub every embedder command calls, from the command's environment.
inline Result<std::unique_ptr<api::EmbedderServiceClient>> Client(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewEmbedderServiceClient);
}

// A call whose failures the command words itself, code by code. A create
// names its operation: a reply with nothing in it then fails as empty.
template <typename Send, typename Request>
auto WordedCall(cli::Command& cmd, Send send, const Request& req, const shared::RPCWording& wording,
                std::string_view created = {}) {
  return shared::Call(
      cmd,
      {.wording = shared::CallWording{.codes = wording},
       .require_record = !created.empty(),
       .empty_reply = created.empty() ? std::string() : shared::EmptyReply(created).message()},
      Client, send, req);
}

// The texts of a call about one embedder, for the argument as typed.
shared::RecordCall embedderCall(const char* denied);

// DENSE when empty.
Result<v1::DistributionType> parseDistributionType(std::string_view text);

CommandPtr newCreateCommand();
CommandPtr newGetCommand();
CommandPtr newListCommand();
CommandPtr newUpdateCommand();

}  // namespace velmora::commands::embedder
