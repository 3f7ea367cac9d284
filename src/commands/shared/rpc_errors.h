// Status-code wording for commands whose texts name a few codes and leave
// every other failure to the server's message, escaped for an error line.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/interrupt.h"
#include "net/call.h"

namespace velmora::commands::shared {

// The status code and trimmed, escaped server message of a call error.
struct RPCFailure {
  int code = 0;
  std::string msg;
};

using RPCWording = std::map<int, std::function<std::string(const RPCFailure&)>>;

// Call options that word a failed call: the builder registered for its code
// gives the text (which keeps the call error as its cause); any other code
// gives the message alone (its code name when the server sent none).
net::Options WordedCallOptions(const RPCWording& wording);

// net::Invoke with options that word every status code themselves; an
// error that did not come from a call reads "unexpected error: ...".
template <typename F>
auto InvokeWordedBy(const net::Context& ctx, F&& call, const net::Options& opts)
    -> decltype(call(ctx)) {
  std::optional<Error> local;
  auto reply = net::Invoke(
      ctx,
      [&](const net::Context& c) {
        auto r = call(c);
        if (!r && net::CallStatusOf(r.error()) == nullptr) local = r.error();
        return r;
      },
      opts);
  if (!reply && local) return Fail(Error::Wrap("unexpected error", *local));
  // A call the signal broke off says only that.
  if (!reply && reply.error().kind() == ErrorKind::kCanceled && base::Interrupted()) {
    return Fail(Error(base::kInterruptedText, ErrorKind::kCanceled));
  }
  return reply;
}

// The same with WordedCallOptions.
template <typename F>
auto InvokeWorded(const net::Context& ctx, F&& call, const RPCWording& wording)
    -> decltype(call(ctx)) {
  return InvokeWordedBy(ctx, std::forward<F>(call), WordedCallOptions(wording));
}

}  // namespace velmora::commands::shared
