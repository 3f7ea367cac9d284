// What the grant and role-assignment commands share: the call sequence, the
// get or revoke of one record, list requests and list flags.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "cli/command.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/access_policy_output.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/record_runners.h"

namespace velmora::api {
class AccessPolicyServiceClient;
}

namespace velmora::commands::shared {
struct accessPolicyTargetOptions;
}

namespace velmora::commands::shared::access_policy {

using cli::Args;
using cli::Command;

struct recordOptions {
  bool includeRevoked = false;
  std::string format = "json";
};

// The call of a handler once its request is built: usage off, API key,
// client, call, the reply required.
struct callSpec {
  std::string operation;
  std::string resource;
  std::string resourceID;
  int retries = 0;
  // A create's record: a reply with no field set is empty too.
  bool created = false;
};

CallSpec accessPolicyCall(const callSpec& spec);

// The record or page of the reply.
template <typename Send, typename Request>
auto callAccessPolicy(Command& cmd, const callSpec& spec, Send send, const Request& req)
    -> Result<std::decay_t<decltype(**std::declval<internal::sentReply<
                                         Send, api::AccessPolicyServiceClient, Request>>())>> {
  auto reply = Call(cmd, accessPolicyCall(spec), AccessPolicyClient, send, req);
  if (!reply) return std::unexpected(reply.error());
  return std::move(**reply);
}

// A create of one record once its request is built: a request that could
// not be built fails first, then the output format is checked, the call
// sent (a record with something in it required) and the record printed.
template <typename Request, typename Send, typename Reply>
Status runCreate(Command& cmd, const Result<Request>& req, const std::string& format,
                 const callSpec& spec, Send send,
                 Status (*render)(Command&, const Reply*, const std::string&)) {
  if (!req) return std::unexpected(req.error());
  auto checked = CheckFormat(kRecordFormat, format);
  if (!checked) return std::unexpected(checked.error());
  auto record = callAccessPolicy(cmd, spec, send, *req);
  if (!record) return std::unexpected(record.error());
  return render(cmd, &*record, *checked);
}

// A get or revoke of one record: its UUID, the output format, the call (the
// record required in the reply), the record printed.
template <typename BuildRequest, typename Send, typename Reply>
Status runRecordByID(Command& cmd, const std::string& id, const recordOptions& o,
                     const callSpec& spec, BuildRequest request, Send send,
                     Status (*render)(Command&, const Reply*, const std::string&)) {
  Result<std::string> format;
  const RecordCall how{
      .invalid_id = fmt::format("invalid {} ID", spec.resource),
      .options = [spec](const std::string&) { return accessPolicyCall(spec).options; },
      .call = accessPolicyCall(spec)};
  return RunGetByID(
      cmd, id, how, AccessPolicyClient, request, send,
      [&](const Reply& r) { return render(cmd, &r, *format); },
      [&]() -> Status {
        format = CheckFormat(kRecordFormat, o.format);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
}

Result<v1::AccessPolicyTarget> listTarget(const accessPolicyTargetOptions& t);

template <typename Req>
Result<Req> buildListRequest(const accessPolicyListOptions& o) {
  auto target = listTarget(o.target);
  if (!target) return std::unexpected(target.error());
  Req req;
  *req.mutable_assigned_resource() = std::move(*target);
  req.set_include_revoked(o.includeRevoked);
  return req;
}

// The list command of one record kind, added to group: noun names the
// records in the flags' help, record the kind in what the list records
// before it runs.
struct listCommandTexts {
  const char* short_help;
  const char* noun;
  const char* max_help;
  const char* quiet_help;
};
using listRun = Status (*)(Command&, const accessPolicyListOptions&);
void addList(Command& group, const accessPolicyCommandScope& scope, const listCommandTexts& texts,
             std::string_view record, listRun run);

// The get and revoke commands of one record kind, added to group.
struct recordCommandTexts {
  const char* get_use;
  const char* get_short;
  const char* include_revoked_help;
  const char* revoke_use;
  const char* revoke_short;
};
using recordRun = Status (*)(Command&, const std::string&, const recordOptions&);
void addGetAndRevoke(Command& group, const recordCommandTexts& texts, recordRun get,
                     recordRun revoke);

}  // namespace velmora::commands::shared::access_policy
