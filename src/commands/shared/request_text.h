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

}  // namespace velmora::commands::shared
