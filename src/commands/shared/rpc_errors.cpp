#include "commands/shared/rpc_errors.h"

#include "base/interrupt.h"
#include "base/text.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {

Error wordRPCError(const Error& err, const rpcWording& wording) {
  const net::RPCStatus* st = net::CallStatusOf(err);
  if (st == nullptr) return Error::Wrap("unexpected error", err);
  // A call the signal broke off says so, not what the call layer made of it.
  if (st->code == net::CodeCanceled && base::Interrupted()) {
    return Error::WithCause(base::kInterruptedText, err).set_kind(ErrorKind::kCanceled);
  }
  rpcFailure f{st->code, base::EscapeControls(base::TrimSpace(st->message))};
  if (auto it = wording.find(st->code); it != wording.end()) {
    return Error::WithCause(it->second(f), err);
  }
  return Error::WithCause(f.msg.empty() ? net::CodeName(st->code) : f.msg, err);
}

}  // namespace velmora::commands::shared
