// The call layer every command goes through: rate-limit retries that honour
// the server's Retry-After, and one readable error sentence per failed call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace velmora::net {

class Context;
struct CallInfo;
struct RPCStatus;

// Command-specific wording for one status code: from the call's status
// (code, server message, reply metadata) to the text shown.
using MessageBuilder = std::function<std::string(const RPCStatus&)>;

// The same text whatever the status says.
inline MessageBuilder FixedMessage(std::string text) {
  return [text = std::move(text)](const RPCStatus&) { return text; };
}

// The settings of one call.
struct Options {
  std::string Operation;   // "create space": default texts become "failed to <op>: ..."
  std::string Resource;    // "space": for the not-found, already-exists and permission texts
  std::string ResourceID;  // as the user gave it
  std::map<int, MessageBuilder> Messages;  // replaces the whole default text for its code
  // A failure the server sent no message with reads "<NoMessage(code)>: <text>".
  std::function<std::string(int code)> NoMessage;
  int MaxRateLimitRetries = 0;  // negative counts as 0
  // Called before each rate-limit wait in place of the default notice.
  std::function<void(std::chrono::nanoseconds wait, int attempt)> OnRateLimit;
  // Where the default rate-limit notice goes (standard error when unset).
  std::ostream* Notices = nullptr;
};

// The server's wait from the reply header "Retry-After", else the trailer:
// whole seconds (negative gives 0; too large for the duration type gives its
// largest value) or an HTTP date (the time until then, at least 0).
std::optional<std::chrono::nanoseconds> extractRetryAfter(const CallInfo* info);
std::optional<std::chrono::nanoseconds> extractRetryAfter(
    const CallInfo* info, std::chrono::system_clock::time_point now);

// An HTTP date in any of its three forms ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"), as seconds
// since the Unix epoch.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// The default text for a failed call (without the "failed to" prefix).
std::string defaultMessage(const Error& callErr, const CallInfo* info, const Options& opts);

// True when err (or an error under it) is a cancellation and the process
// has been interrupted: the call was broken off by the signal.
bool IsInterruption(const Error& err);

// The worded error for a failed call: a friendly error that unwraps to the
// call error, or, for errors the call function made itself, the error with
// "failed to <op>" / "request failed" context. A call broken off by the
// signal reads "failed to <op>: interrupted" ("request: interrupted").
Error buildError(const Error& err, const CallInfo* info, const Options& opts);

// The same wording for an error obtained outside Invoke (an open stream's),
// with the call-info record of ctx.
Error FormatError(const Context& ctx, const Error& err, const Options& opts);
Status FormatError(const Context& ctx, const Status& st, const Options& opts);

namespace internal {

// Runs attempt (which keeps its own result) with the retries and wording.
Status invoke(const Context& ctx, const std::function<Status(const Context&)>& attempt,
              const Options& opts);

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {
  using Value = T;
};

}  // namespace internal

// Runs call(ctx) with the rate-limit retries of opts and words its failure.
// call returns Result<T>; Invoke returns it.
template <typename F>
auto Invoke(const Context& ctx, F&& call, const Options& opts) -> decltype(call(ctx)) {
  using R = decltype(call(ctx));
  static_assert(internal::IsResult<R>::value, "the call must return Result<T>");
  using T = typename internal::IsResult<R>::Value;
  if constexpr (std::is_void_v<T>) {
    auto st = internal::invoke(
        ctx, [&](const Context& c) -> Status { return call(c); }, opts);
    return st;
  } else {
    std::optional<T> value;
    auto st = internal::invoke(
        ctx,
        [&](const Context& c) -> Status {
          auto r = call(c);
          if (!r) return Fail(std::move(r.error()));
          value.emplace(std::move(*r));
          return Ok();
        },
        opts);
    if (!st) return std::unexpected(st.error());
    return std::move(*value);
  }
}

}  // namespace velmora::net
