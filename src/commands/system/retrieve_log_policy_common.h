// What the `velmora system retrieve-log-policy` verbs share: the request time
// limit, the options of create and list, the label and time parsers, and the
// rendering of one policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "cli/command.h"
#include "commands/families.h"
#include "commands/shared/record_runners.h"
#include "commands/system/system_common.h"

namespace velmora::v1 {
class RetrieveMemoryLogPolicy;
}  // namespace velmora::v1

namespace velmora::commands::system::retrieve_log_policy {

using cli::Args;
using cli::Command;

constexpr std::chrono::seconds retrieveLogPolicyRequestTimeout{15};

Result<std::map<std::string, std::string>> parseKeyValueFlags(
    const std::vector<std::string>& values, std::string_view flag);

Result<std::optional<base::Timestamp>> parsePolicyTimestamp(std::string_view text);

template <typename M>
void setTimestamp(M* field, base::Timestamp t) {
  field->set_seconds(t.seconds);
  field->set_nanos(t.nanos);
}

std::string summarizeCondition(const v1::RetrieveMemoryLogPolicy& p);

std::string compactLine(const v1::RetrieveMemoryLogPolicy& p);

Status renderPolicy(Command& cmd, const v1::RetrieveMemoryLogPolicy& p, const std::string& format);

// A reply without the policy the command prints is an error, never an empty
// success.
template <typename Resp>
Status renderReplyPolicy(Command& cmd, const Resp& reply, const std::string& format,
                         std::string_view operation) {
  if (!reply || !reply->has_policy()) return Fail(emptyResponseError(operation));
  return renderPolicy(cmd, reply->policy(), format);
}

extern const std::initializer_list<std::string_view> kRecordFormats;

// A get or delete of one policy: no retries, the request's own time limit.
shared::RecordCall policyCallByID(const std::string& operation);

// The verbs.
CommandPtr newCreateCommand();
CommandPtr newGetCommand();
CommandPtr newListCommand();
CommandPtr newDeleteCommand();

}  // namespace velmora::commands::system::retrieve_log_policy
