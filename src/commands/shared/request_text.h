// The texts of a request, checked before it is sent: a Protocol Buffers
// string carries only UTF-8, so a request holding other text is refused with
// a message naming the flag the text came from.
#pragma once

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::commands::shared {

// Ok when every string of req is valid UTF-8. Otherwise the error names the
// flag of cmd (its own or one it inherits) given on the command line whose
// value holds the text or is held in it ("invalid UTF-8 in --name:
// "caf\xe9""), or, where no flag brought it in (a positional argument, a
// file's name or contents), the request field ("invalid UTF-8 in request
// field name: ...").
Status CheckRequestText(cli::Command& cmd, const google::protobuf::Message& req);

// Ok when the value of every flag cmd was given is valid UTF-8; otherwise the
// error names the first flag that is not, as CheckRequestText does. For a
// command whose flags all travel as text and that sends them over several
// calls (an onboarding), checked before the first call.
Status CheckGivenFlagsUTF8(cli::Command& cmd);

}  // namespace velmora::commands::shared
