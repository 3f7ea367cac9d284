// `velmora system retrieve-log-policy get`: one policy, deleted ones on request.
#include <memory>
#include <string>

#include "api/admin_service.h"
#include "base/error.h"
#include "base/format.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/call_context.h"
#include "commands/shared/record_runners.h"
#include "commands/system/retrieve_log_policy_common.h"
#include "commands/system/system_common.h"

namespace velmora::commands::system::retrieve_log_policy {
namespace {

// Values of the get flags. newGetCommand binds these fields to the flags and its run callback
// reads them later.
struct GetOptions {
  bool includeDeleted = false;
  std::string output;
};

// Checks the key, then the output format, and makes the call last, so a wrong --output value ends
// the command before a request is sent.
Status runRetrieveLogPolicyGet(Command& cmd, const GetOptions& o, const Args& args) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeFormat(o.output, "text", kRecordFormats);
  if (!format) return std::unexpected(format.error());
  // args[0] is read without a size check and relies on the ExactArgs(1) in the spec of
  // newGetCommand. The callbacks below capture o, cmd and format by reference, so they may be used
  // only while this call runs.
  return shared::RunGetByID(
      cmd, args[0], policyCallByID("get RetrieveMemory log policy"), sharedAdminClient,
      shared::RequestWithID(&v1::GetRetrieveMemoryLogPolicyRequest::mutable_policy_id,
                            [&](v1::GetRetrieveMemoryLogPolicyRequest& req) {
                              req.set_include_deleted(o.includeDeleted);
                            }),
      &api::AdminServiceClient::GetRetrieveMemoryLogPolicy,
      [&](const v1::GetRetrieveMemoryLogPolicyResponse& r) {
        return renderReplyPolicy(cmd, &r, *format, "get RetrieveMemory log policy");
      });
}

}  // namespace

CommandPtr newGetCommand() {
  auto get = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "get <policy-id>",
      .short_help = "Get a RetrieveMemory auto-logging policy",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"AdminService"}},
  });
  {
    // The flags write into this object and the run callback reads it after this function has
    // returned, so it must live in the command. A local variable would dangle.
    auto& o = get->Keep<GetOptions>();
    get->Flags().BoolVar(&o.includeDeleted, "include-deleted", "", false,
                         "Include tombstoned policies");
    get->Flags().StringVar(&o.output, "output", "o", "text",
                           "Output format: text, json, compact, quiet");
    get->MutableSpec().run = [&o](cli::Command& c, const cli::Args& a) {
      return runRetrieveLogPolicyGet(c, o, a);
    };
  }
  return get;
}

}  // namespace velmora::commands::system::retrieve_log_policy
