// The get and delete commands of the model and record families: each reads
// one record's UUID from its argument, sends one call about it with the
// command's API key through net::Invoke, and prints the reply or a line
// saying the record is gone. A family describes its call as data and gives
// its request, its stub call and (for a get) its printer.
//
//   const shared::RecordCall kGet{.invalid_id = "invalid space ID", .options = ...};
//   return shared::RunGetByID(
//       cmd, arg, kGet, spaceClient,
//       [](std::string id) { v1::GetSpaceRequest r; r.set_space_id(std::move(id)); return r; },
//       [](auto& client, const net::Context& c, const auto& r) { return client.GetSpace(c, r); },
//       [&](const v1::Space& s) { return printSpaceJSON(cmd, s); });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/shared/call.h"
#include "commands/shared/rpc_errors.h"
#include "net/call.h"
#include "net/context.h"

namespace velmora::commands::shared {

// How a family reads the identifier and sends its call.
struct RecordCall {
  // The context of an argument that is not a UUID: "invalid space ID" gives
  // "invalid space ID: invalid UUID format: ..." (unused by a request builder
  // that reads the argument itself).
  std::string invalid_id;
  // The call layer's settings for the argument as typed (texts, retries).
  std::function<net::Options(const std::string& arg)> options;
  // The rest of the call's data (order, time limit, wording, reply check);
  // its options are those above.
  CallSpec call;
};

// What a delete command prints once the record is gone.
struct DeletedText {
  // "Space {} deleted successfully\n": {} is the argument as typed.
  std::string message;
  // Where set, the output is flushed and a failed write reads
  // "<context>: <reason>".
  std::string write_failed;
  // The reason of a failed write: the system's when it gave one, else
  // "write error" (false: always "write error").
  bool system_reason = true;
  // With quiet, the argument alone on its line, checked with quiet_write_failed.
  bool quiet = false;
  std::string quiet_write_failed;
};

// A request builder for CallByID: the identifier's bytes in the field that
// mutable_id gives, then fill(request) for the other fields.
//   shared::RequestWithID(&v1::GetSpaceRequest::mutable_space_id)
template <typename Request>
auto RequestWithID(std::string* (Request::*mutable_id)()) {
  return [mutable_id](std::string bytes) {
    Request req;
    *(req.*mutable_id)() = std::move(bytes);
    return req;
  };
}
template <typename Request, typename Fill>
auto RequestWithID(std::string* (Request::*mutable_id)(), Fill fill) {
  return [mutable_id, fill](std::string bytes) {
    Request req;
    *(req.*mutable_id)() = std::move(bytes);
    fill(req);
    return req;
  };
}

// Flushes out; a failed write reads "<context>: <reason>".
Status FlushedOrFail(std::ostream& out, const std::string& context, bool system_reason = true);

// The text of text for arg on cmd's output.
Status WriteDeleted(cli::Command& cmd, const DeletedText& text, const std::string& arg);

namespace internal {

template <typename T>
struct builtRequest {
  using type = T;
  static constexpr bool reads_argument = false;
};
template <typename T>
struct builtRequest<Result<T>> {
  using type = T;
  static constexpr bool reads_argument = true;
};
template <typename BuildRequest>
using builtRequestOf = builtRequest<std::invoke_result_t<BuildRequest&, std::string>>;

}  // namespace internal

// Reads arg, runs check (flags read between the identifier and the call),
// builds the request and sends it; the reply.
//   make_client: (cli::Command&) -> Result<std::unique_ptr<Client>> (the
//                connection's error, or the client)
//   request:     (std::string id bytes) -> Request, or a builder that reads
//                the argument itself: (std::string arg) -> Result<Request>
//   send:        (Client&, const net::Context&, const Request&) -> Result<std::unique_ptr<Reply>>,
//                the stub's method itself (&api::SpaceServiceClient::GetSpace) or a callable
template <typename MakeClient, typename BuildRequest, typename Send>
auto CallByID(cli::Command& cmd, const std::string& arg, const RecordCall& how,
              MakeClient&& make_client, BuildRequest&& request, Send&& send,
              const std::function<Status()>& check = {})
    -> internal::sentReply<Send, internal::madeClient<MakeClient>,
                           typename internal::builtRequestOf<BuildRequest>::type> {
  using Built = internal::builtRequestOf<BuildRequest>;
  std::optional<typename Built::type> req;
  if constexpr (Built::reads_argument) {
    auto r = request(arg);
    if (!r) return std::unexpected(r.error());
    req.emplace(std::move(*r));
  } else {
    auto id = base::uuidStringToBytes(arg);
    if (!id) return WrapErr(how.invalid_id, id.error());
    req.emplace(request(std::move(*id)));
  }
  if (check) {
    if (auto st = check(); !st) return std::unexpected(st.error());
  }
  CallSpec spec = how.call;
  spec.options = how.options(arg);
  return Call(cmd, spec, make_client, send, *req);
}

// A get command: CallByID, then print(const Reply&).
template <typename MakeClient, typename BuildRequest, typename Send, typename Print>
Status RunGetByID(cli::Command& cmd, const std::string& arg, const RecordCall& how,
                  MakeClient&& make_client, BuildRequest&& request, Send&& send, Print&& print,
                  const std::function<Status()>& check = {}) {
  auto reply = CallByID(cmd, arg, how, make_client, request, send, check);
  if (!reply) return std::unexpected(reply.error());
  return print(**reply);
}

// A delete command: CallByID, then the deleted text, or print(const Reply&)
// for a family whose reply is the removed record.
template <typename MakeClient, typename BuildRequest, typename Send, typename Done>
Status RunDeleteByID(cli::Command& cmd, const std::string& arg, const RecordCall& how,
                     MakeClient&& make_client, BuildRequest&& request, Send&& send, Done&& done,
                     const std::function<Status()>& check = {}) {
  auto reply = CallByID(cmd, arg, how, make_client, request, send, check);
  if (!reply) return std::unexpected(reply.error());
  if constexpr (std::is_same_v<std::decay_t<Done>, DeletedText>) {
    return WriteDeleted(cmd, done, arg);
  } else {
    return done(**reply);
  }
}

}  // namespace velmora::commands::shared
