// The one way a command calls the server: the command's API key attached to
// its context, the client made from its environment, the call sent through
// net::Invoke with the command's wording, and the reply checked. What
// differs between commands is data in a CallSpec: the call layer's options
// (operation, resource, texts by status code, retries), or a wording of the
// command's own for every failed call.
//
//   auto reply = shared::Call(cmd,
//                             shared::CallSpec{.options = {.Operation = "list spaces",
//                                                          .Resource = "space"},
//                                              .require_reply = true},
//                             spaceClient, &api::SpaceServiceClient::ListSpaces, req);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "cli/command.h"
#include "commands/shared/call_context.h"
#include "commands/shared/created_record.h"
#include "commands/shared/request_text.h"
#include "commands/shared/rpc_errors.h"
#include "net/call.h"
#include "net/context.h"
#include "net/keyed_call.h"
#include "net/rpc_client.h"

namespace velmora {
struct ResolvedSettings;
}

namespace velmora::commands::shared {

// Which failure a command reports first when it has no API key and cannot
// reach the server.
enum class CallOrder {
  kClientFirst,  // the client is made before the key is attached
  kKeyFirst,     // the key is attached before the client is made
};

// Whether a call carries the settings' API key.
enum class KeyUse {
  kRequired,  // without a key, the missing-key error
  kIfSet,     // without a key, the call goes out without one
  kNone,      // never: the call is for a caller who has no key yet
};

// How one call is sent and its reply checked.
struct CallSpec {
  // The call layer's settings: operation, resource, texts, retries.
  net::Options options;
  CallOrder order = CallOrder::kClientFirst;
  // Whether the call carries the API key.
  KeyUse key = KeyUse::kRequired;
  // No usage text from the call on.
  bool silence_usage = true;
  // The call's own time limit; zero keeps the command's.
  std::chrono::nanoseconds timeout{0};
  // Where set, the command words every failed call itself (rpc_errors.h):
  // an error that did not come from the server reads "<unexpected>: ...", a
  // call the signal broke off only says so; options still give the retries.
  std::optional<CallWording> wording;
  // A reply without a record fails with empty_reply, or, where that is
  // empty, with EmptyReply(options.Operation).
  bool require_reply = false;
  // The same for a create's record that holds nothing at all or no
  // identifier (CreatedRecordID).
  bool require_record = false;
  std::string empty_reply;
};

// "<operation> returned an empty response".
Error EmptyReply(std::string_view operation);

// The failure of a reply without a record under spec.
Error EmptyReply(const CallSpec& spec);

// The API key a call under spec carries, empty for none; without a key
// where spec needs one, the missing-key error.
Result<std::string_view> CallKey(const ResolvedSettings& settings, const CallSpec& spec);

// base with spec's time limit.
net::Context TimedContext(const CallSpec& spec, const net::Context& base);

// The key of the command's settings under spec.
Result<std::string_view> CallKey(cli::Command& cmd, const CallSpec& spec);

namespace internal {

template <typename Send, typename Client, typename Request>
using sentReply = std::invoke_result_t<Send&, Client&, const net::Context&, const Request&>;

template <typename MakeClient>
using madeClient =
    typename std::invoke_result_t<MakeClient&, cli::Command&>::value_type::element_type;

}  // namespace internal

namespace internal {

// Sends req on client in ctx with key (empty: the context's own, if any)
// through the one call helper, worded as spec says.
template <typename Client, typename Send, typename Request>
auto sendKeyed(const net::Context& ctx, std::string_view key, const CallSpec& spec, Client& client,
               Send&& send, const Request& req) -> internal::sentReply<Send, Client, Request> {
  // An error that did not come from the server, for a wording of its own.
  std::optional<Error> local;
  // Whether the last attempt was answered: a failure after it is the
  // helper's empty reply, which keeps its own words.
  bool answered = false;
  auto call = [&](const net::Context& c) {
    auto r = std::invoke(send, client, c, req);
    answered = r.has_value();
    if (spec.wording && !r && net::CallStatusOf(r.error()) == nullptr) local = r.error();
    return r;
  };
  const net::KeyedCall how{.api_key = key,
                           .empty = spec.require_record  ? net::EmptyReply::kNoFields
                                    : spec.require_reply ? net::EmptyReply::kMissing
                                                         : net::EmptyReply::kAllowed,
                           .empty_text = spec.empty_reply};
  auto reply = net::InvokeKeyed(
      ctx, how, call, spec.wording ? WordedCallOptions(spec.options, *spec.wording) : spec.options);
  if (!reply && spec.wording && !answered) {
    return Fail(WordedFailure(std::move(reply.error()), local, *spec.wording));
  }
  if constexpr (requires { CreatedRecordID(**reply); }) {
    if (reply && spec.require_record && CreatedRecordID(**reply).empty()) {
      return Fail(EmptyReply(spec));
    }
  }
  return reply;
}

}  // namespace internal

// Each call below sends req on client through the call layer, with the key
// attached there, and checks the reply. send is the stub's method
// (&api::SpaceServiceClient::GetSpace) or a callable (Client&, const
// net::Context&, const Request&) -> Result<std::unique_ptr<Reply>>; a
// server stream's opener may return the opened stream in a value of its own.

// The call outside a command's handler (a screen's loader, a pipeline's
// worker on a thread of its own): the key of settings, sent in base.
template <typename Client, typename Send, typename Request>
auto CallWith(const ResolvedSettings& settings, const net::Context& base, const CallSpec& spec,
              Client& client, Send&& send, const Request& req)
    -> internal::sentReply<Send, Client, Request> {
  auto key = CallKey(settings, spec);
  if (!key) return std::unexpected(key.error());
  return internal::sendKeyed(TimedContext(spec, base), *key, spec, client, std::forward<Send>(send),
                             req);
}

// The call on a client the command made itself.
template <typename Client, typename Send, typename Request>
auto CallOn(cli::Command& cmd, const CallSpec& spec, Client& client, Send&& send,
            const Request& req) -> internal::sentReply<Send, Client, Request> {
  if (spec.silence_usage) cmd.SilenceUsage();
  VELMORA_TRY(CheckRequestText(cmd, req));
  auto key = CallKey(cmd, spec);
  if (!key) return std::unexpected(key.error());
  return internal::sendKeyed(TimedContext(spec, commandContext(cmd)), *key, spec, client,
                             std::forward<Send>(send), req);
}

// The call on a client the command made itself, in base, a context derived
// from the command's.
template <typename Client, typename Send, typename Request>
auto CallIn(cli::Command& cmd, const net::Context& base, const CallSpec& spec, Client& client,
            Send&& send, const Request& req) -> internal::sentReply<Send, Client, Request> {
  if (spec.silence_usage) cmd.SilenceUsage();
  VELMORA_TRY(CheckRequestText(cmd, req));
  auto key = CallKey(cmd, spec);
  if (!key) return std::unexpected(key.error());
  return internal::sendKeyed(TimedContext(spec, base), *key, spec, client, std::forward<Send>(send),
                             req);
}

// The call with a client from make_client: (cli::Command&) ->
// Result<std::unique_ptr<Client>>, made before or after the key is attached
// as spec.order says.
template <typename MakeClient, typename Send, typename Request>
auto Call(cli::Command& cmd, const CallSpec& spec, MakeClient&& make_client, Send&& send,
          const Request& req)
    -> internal::sentReply<Send, internal::madeClient<MakeClient>, Request> {
  if (spec.silence_usage) cmd.SilenceUsage();
  VELMORA_TRY(CheckRequestText(cmd, req));
  std::unique_ptr<internal::madeClient<MakeClient>> client;
  auto make = [&]() -> Status {
    auto made = make_client(cmd);
    if (!made) return std::unexpected(made.error());
    client = std::move(*made);
    return Ok();
  };
  if (spec.order == CallOrder::kClientFirst) {
    if (auto st = make(); !st) return std::unexpected(st.error());
  }
  auto key = CallKey(cmd, spec);
  if (!key) return std::unexpected(key.error());
  if (spec.order == CallOrder::kKeyFirst) {
    if (auto st = make(); !st) return std::unexpected(st.error());
  }
  return internal::sendKeyed(TimedContext(spec, commandContext(cmd)), *key, spec, *client,
                             std::forward<Send>(send), req);
}

}  // namespace velmora::commands::shared
