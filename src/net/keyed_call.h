// One call as every client of the server makes it: the API key attached as
// request header, the call sent through Invoke (retries and wording), and a
// reply that carries nothing refused. The commands' call seam, the quick
// start's client and the server initialisation all send their calls here.
//
//   auto reply = net::InvokeKeyed(
//       ctx, {.api_key = key, .empty = net::EmptyReply::kMissing},
//       [&](const net::Context& c) { return client->GetSpace(c, req); },
//       net::Options{.Operation = "get space", .Resource = "space"});
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/call.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::net {

// Which replies count as empty, and so as a failure.
enum class EmptyReply {
  kAllowed,   // none: every successful reply is passed on
  kMissing,   // a call that produced no reply message
  kNoFields,  // that, or a reply message with no field set (a create's record)
};

// How one call is sent and its reply checked.
struct KeyedCall {
  // Sent as the API-key header; empty sends none (the context may carry
  // one already).
  std::string_view api_key;
  EmptyReply empty = EmptyReply::kAllowed;
  // The failure of an empty reply; empty gives EmptyResponseError.
  std::string_view empty_text;
};

// "<operation> returned an empty response".
Error EmptyResponseError(std::string_view operation);

// Sends call in ctx with the key of how, through Invoke with opts, and
// refuses an empty reply as how says. call returns Result<T>; a T that is
// a pointer to a message is checked, any other T passes unchanged.
template <typename F>
auto InvokeKeyed(const Context& ctx, const KeyedCall& how, F&& call, const Options& opts)
    -> decltype(call(ctx)) {
  auto reply = how.api_key.empty()
                   ? Invoke(ctx, std::forward<F>(call), opts)
                   : Invoke(WithAPIKeyHeader(ctx, how.api_key), std::forward<F>(call), opts);
  if (!reply || how.empty == EmptyReply::kAllowed) return reply;
  using Reply = typename decltype(reply)::value_type;
  if constexpr (requires(const Reply& r) { r == nullptr; }) {
    bool empty = *reply == nullptr;
    if constexpr (requires(const Reply& r) { r->ByteSizeLong(); }) {
      if (!empty && how.empty == EmptyReply::kNoFields) empty = (*reply)->ByteSizeLong() == 0;
    }
    if (empty) {
      return Fail(how.empty_text.empty() ? EmptyResponseError(opts.Operation)
                                         : Error(std::string(how.empty_text)));
    }
  }
  return reply;
}

}  // namespace velmora::net
