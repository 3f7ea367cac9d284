// What the `velmora reranker` verbs share: the client, the call texts, and the
// options of list and update.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "commands/families.h"
#include "commands/shared/record_runners.h"
#include "net/call.h"

namespace velmora::api {
class RerankerServiceClient;
}  // namespace velmora::api

namespace velmora::commands::reranker {

using cli::Args;
using cli::Command;

Result<std::unique_ptr<api::RerankerServiceClient>> rerankerClient(Command& cmd);

net::Options rerankerOptions(const char* op, const std::string& arg, const char* denied);

// A call about one reranker: the call layer's texts with the not-found and
// permission texts of the command.
shared::RecordCall rerankerCall(const char* op, const char* denied);

// The verbs with flags of their own.
CommandPtr newCreateCommand();
CommandPtr newGetCommand();
CommandPtr newListCommand();
CommandPtr newUpdateCommand();

}  // namespace velmora::commands::reranker
