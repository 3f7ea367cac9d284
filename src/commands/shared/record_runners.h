// The get, delete and list commands of the model and record families. A get
// or delete reads one record's UUID from its argument (or leaves the argument
// to the family's request builder), sends one call about it through
// shared::Call, and prints the reply or the text saying the record is gone.
// A family describes its call as data (a RecordCall: the invalid-ID context,
// the call layer's options for the argument as typed, the CallSpec) and gives
// its request builder, its stub method and its printer or deleted text.
//
//   const shared::RecordCall how{
//       .invalid_id = "invalid space ID",
//       .options = [](const std::string& arg) {
//         return net::Options{.Operation = "get space", .Resource = "space", .ResourceID = arg};
//       }};
//   return shared::RunGetByID(
//       cmd, arg, how, spaceClient, shared::RequestWithID(&v1::GetSpaceRequest::mutable_space_id),
//       &api::SpaceServiceClient::GetSpace,
//       [&](const v1::Space& s) { return printSpaceJSON(cmd, s); });
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/shared/call.h"
#include "commands/shared/rpc_errors.h"
#include "net/call.h"

namespace google::protobuf {
class Message;
}

namespace velmora::commands::shared {

// How a family reads the identifier and sends its call.
struct RecordCall {
  // The context of an argument that is not a UUID: "invalid space ID" gives
  // "invalid space ID: invalid UUID format: ..." (unused by a request builder
  // that reads the argument itself).
  std::string invalid_id;
  // The call layer's settings for the argument as typed (texts, retries).
  std::function<net::Options(const std::string& arg)> options;
  // Where set, the family's own words for every failed call about the
  // argument as typed (CallSpec::wording).
  std::function<CallWording(const std::string& arg)> wording;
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

// Flushes out; a failed write gives the system's reason (without
// system_reason, or when there is none, "write error").
Status Flushed(std::ostream& out, bool system_reason = true);
// As Flushed, a failed write read "<context>: <reason>".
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
  if (how.options) spec.options = how.options(arg);
  if (how.wording) spec.wording = how.wording(arg);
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

// ---- list -------------------------------------------------------------------
//
// The list commands of the model and record families: the paging flags'
// values go into the family's request, one page is fetched through Call, the
// page is printed in the chosen format by the family's printer, and, when the
// server has a further page, the ready-made command for it follows on the
// stream the format names. A family gives the request, the call, a printer
// per format, the reply's next token and the text of its hint.
//
//   return shared::RunList(
//       cmd, spec, spaceClient, &api::SpaceServiceClient::ListSpaces, std::move(req),
//       {.size = o.maxResults, .token = o.nextToken}, *format,
//       shared::ListOutput<v1::ListSpacesResponse>{
//           .formats = {{"json", printJSON}, {"table", printTable}},
//           .next_token = [](const auto& p) { return p.next_token(); },
//           .hint = [&](const std::string& token, const std::string& format) { ... }});

// The paging flags of a list command and how their values reach the request:
// max_results/next_token, or page_size/page_token where the request has those.
struct PageArgs {
  int32_t size = 0;
  std::string token;
  const char* size_flag = "max-results";
  const char* token_flag = "next-token";
  // The size is sent even when its flag was not given.
  bool size_always = false;
  // A token given as an empty value is sent (false: only a non-empty one).
  bool blank_token = true;
};

// Where the next-page hint goes after a format's output.
enum class HintStream {
  kNone,  // no hint (the format is read by programs whole)
  kOut,
  kErr,
};

// One output format of a list: the page printed on the command's output.
template <typename Page>
struct PageFormat {
  std::string name;
  std::function<Status(std::ostream& out, const Page& page)> print;
  HintStream hint = HintStream::kOut;
};

// One piece of a hint, its write checked with write_failed where that is set.
struct HintPart {
  std::string text;
  std::string write_failed;
};

template <typename Page>
struct ListOutput {
  std::vector<PageFormat<Page>> formats;
  // The reply's next token; empty when there is no further page.
  std::function<std::string(const Page&)> next_token;
  // The hint for token after format.
  std::function<std::vector<HintPart>(const std::string& token, const std::string& format)> hint;
  // A failed hint write gives the system's reason (false: "write error").
  bool system_reason = true;
};

// "Next page token: <token>", the line above a list's next-page hint: the
// server's token with its controls and tabs shown escaped, so the line stays
// one field whatever the server sent (the hint's command quotes it for the
// shell instead).
std::string NextPageTokenLine(std::string_view token);

// The formats of a lifecycle list: json (no hint), table (hint on the
// output), compact and quiet (hint on the error stream).
template <typename Page, typename Json, typename Table, typename Compact, typename Quiet>
std::vector<PageFormat<Page>> LifecycleFormats(Json json, Table table, Compact compact,
                                               Quiet quiet) {
  return {{"json", std::move(json), HintStream::kNone},
          {"table", std::move(table), HintStream::kOut},
          {"compact", std::move(compact), HintStream::kErr},
          {"quiet", std::move(quiet), HintStream::kErr}};
}

// A page as JSON on out, followed by a line break: the same text as
// api::formatProtoMessageAsJSON, written record by record as it is rendered,
// so a long page is never held whole as text. A failed write ends it (the
// stream keeps the failure); the result is whether everything was written.
bool WritePageJSON(std::ostream& out, const google::protobuf::Message& page);

// The text WritePageJSON writes for a page that holds only the list field
// (its field name), the records given one at a time: a long page is never
// held whole, decoded or as text.
class PageJSONWriter {
 public:
  PageJSONWriter(std::ostream& out, std::string_view field);
  // False once a write has failed (the stream keeps the failure).
  bool Add(const google::protobuf::Message& record);
  // The end of the document and the line break after it; whether
  // everything was written.
  bool Finish();

 private:
  bool flush();

  std::ostream& out_;
  std::string key_;
  std::string pending_;
  int count_ = 0;
  bool failed_ = false;
};

// A page as JSON on out (WritePageJSON), a failed write worded
// "<write_failed>: ..." (no write check without write_failed). The rendering
// itself cannot fail: format_failed words nothing.
Status PrintPageJSON(std::ostream& out, const google::protobuf::Message& page,
                     const std::string& format_failed, const std::string& write_failed,
                     bool system_reason = true);

// The texts a lifecycle list's JSON page fails with.
struct PageJSONText {
  std::string format_failed;
  std::string write_failed;
};

// The output of a lifecycle list whose page carries its next token: the page
// as JSON under json's texts, the family's table, compact and quiet printers,
// and its hint.
template <typename Page, typename Table, typename Compact, typename Quiet, typename Hint>
ListOutput<Page> LifecycleListOutput(PageJSONText json, Table table, Compact compact, Quiet quiet,
                                     Hint hint) {
  return {.formats = LifecycleFormats<Page>(
              [json = std::move(json)](std::ostream& out, const Page& page) {
                return PrintPageJSON(out, page, json.format_failed, json.write_failed);
              },
              std::move(table), std::move(compact), std::move(quiet)),
          .next_token = [](const Page& page) { return page.next_token(); },
          .hint = std::move(hint)};
}

// The page flags' values into req, as page says.
template <typename Request>
void FillPage(cli::Command& cmd, const PageArgs& page, Request& req) {
  const bool size = page.size_always || cmd.Changed(page.size_flag);
  const bool token = cmd.Changed(page.token_flag) && (page.blank_token || !page.token.empty());
  if constexpr (requires { req.set_page_size(page.size); }) {
    if (size) req.set_page_size(page.size);
    if (token) req.set_page_token(page.token);
  } else {
    if (size) req.set_max_results(page.size);
    if (token) req.set_next_token(page.token);
  }
}

// A list command: the page's flags into req, the call, the page in format,
// then the hint where the format has one and the server a further page.
template <typename MakeClient, typename Send, typename Request, typename Page>
Status RunList(cli::Command& cmd, const CallSpec& call, MakeClient&& make_client, Send&& send,
               Request req, const PageArgs& page, const std::string& format,
               const ListOutput<Page>& output) {
  FillPage(cmd, page, req);
  auto reply = Call(cmd, call, make_client, send, req);
  if (!reply) return std::unexpected(reply.error());
  const Page& p = **reply;
  const PageFormat<Page>* chosen = nullptr;
  for (const auto& f : output.formats) {
    if (f.name == format) chosen = &f;
  }
  if (chosen == nullptr) return Failf("unsupported output format {}", format);
  if (auto st = chosen->print(cmd.Out(), p); !st) return st;
  if (chosen->hint == HintStream::kNone || !output.next_token) return Ok();
  const std::string token = output.next_token(p);
  if (token.empty()) return Ok();
  std::ostream& out = chosen->hint == HintStream::kErr ? cmd.Err() : cmd.Out();
  for (const HintPart& part : output.hint(token, format)) {
    out << part.text;
    if (part.write_failed.empty()) continue;
    if (auto st = FlushedOrFail(out, part.write_failed, output.system_reason); !st) return st;
  }
  return Ok();
}

}  // namespace velmora::commands::shared
