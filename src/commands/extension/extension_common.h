// What the `velmora extension` verbs share: the client, the wording of the
// server's errors, the option structs of the verbs and the record call of get
// and delete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "commands/families.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/rpc_errors.h"

namespace velmora::api {
class ExtensionServiceClient;
}

namespace velmora::commands::extension {

using cli::Args;
using cli::Command;

// The ExtensionService stub of the command's environment (30 seconds).
Result<std::unique_ptr<api::ExtensionServiceClient>> extensionClient(cli::Command& cmd);

extern const shared::FormatFlag kListFormat;

// An extension ID for output: the UUID, or the bytes in hex when they are not
// one (sep goes between the marker and the hex).
std::string idText(std::string_view bytes, std::string_view sep);

// The server's message as it sent it, escaped for an error line.
std::string sentMessage(const shared::RPCFailure& f);

// "<what>: <the server's message>".
shared::RPCText sentAfter(std::string what);

shared::RPCText fixed(std::string text);

// A call about one extension: the server's message alone, but for the
// not-found and permission texts of the command.
shared::RecordCall extensionCall(const char* denied);

// The verbs with flags of their own.
CommandPtr newCreateCommand();
CommandPtr newGetCommand();
CommandPtr newListCommand();

}  // namespace velmora::commands::extension
