// Status-code wording for commands whose texts name a few codes and leave
// every other failure to the server's message, escaped for an error line. A
// command gives it as data in its CallSpec (call.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/interrupt.h"
#include "net/call.h"

namespace velmora::commands::shared {

// The status code and server message of a call error.
struct RPCFailure {
  int code = 0;
  std::string msg;   // trimmed and escaped for an error line
  std::string sent;  // escaped for an error line, as sent (not trimmed)
};

using RPCText = std::function<std::string(const RPCFailure&)>;
using RPCWording = std::map<int, RPCText>;

// The server's message alone; its code name when it sent none.
std::string ServerMessage(const RPCFailure& f);

// Whether a failed call may still have taken effect at the server: it ended
// without a status, or with one that says nothing of the outcome (canceled,
// unknown, deadline exceeded, internal, unavailable, data loss).
bool OutcomeUnknown(const Error& err);

// A command's own words for every failed call.
struct CallWording {
  // The whole text for these codes (it keeps the call error as its cause).
  RPCWording codes;
  // Every other code; unset, ServerMessage.
  RPCText others;
  // An error that did not come from the server reads "<unexpected>: <error>";
  // empty, it reads as it came.
  std::string unexpected = "unexpected error";
  // What a call the signal broke off reads.
  std::string interrupted = base::kInterruptedText;
};

// opts with wording's texts for every status code.
net::Options WordedCallOptions(net::Options opts, const CallWording& wording);

// The failure of a call worded by opts from WordedCallOptions, in the words
// of wording: local is the error the call gave when it did not come from the
// server; a call the signal broke off says only wording.interrupted.
Error WordedFailure(Error failure, const std::optional<Error>& local, const CallWording& wording);

}  // namespace velmora::commands::shared
