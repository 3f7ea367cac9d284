// Status-code wording for commands that call a stub directly (without the
// call layer's retries): the server's message, escaped for an error line.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.h"

namespace velmora::commands::shared {

// The status code and trimmed, escaped server message of a call error.
struct rpcFailure {
  int code = 0;
  std::string msg;
};

// Words a failed direct call: the builder registered for its code gives the
// text (which keeps the call error as its cause); any other code gives the
// message alone (its code name when the server sent none). An error that did
// not come from a call reads "unexpected error: ...".
using rpcWording = std::map<int, std::function<std::string(const rpcFailure&)>>;
Error wordRPCError(const Error& err, const rpcWording& wording);

}  // namespace velmora::commands::shared
