// `velmora system retrieve-log-policy delete`: tombstones a policy.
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

// The optional reason goes into the request; the output format stays on the client.
struct DeleteOptions {
  std::string reason, output;
};

// Relies on ExactArgs(1) in the command spec for args[0] to exist. The key and the format are
// checked first, so that an unknown format is reported while the policy is still untouched. The
// runner then takes the ID text, the call settings, a request builder and a printer for the reply.
Status runRetrieveLogPolicyDelete(Command& cmd, const DeleteOptions& o, const Args& args) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeFormat(o.output, "text", kRecordFormats);
  if (!format) return std::unexpected(format.error());
  return shared::RunDeleteByID(
      cmd, args[0], policyCallByID("delete RetrieveMemory log policy"), sharedAdminClient,
      shared::RequestWithID(&v1::DeleteRetrieveMemoryLogPolicyRequest::mutable_policy_id,
                            [&](v1::DeleteRetrieveMemoryLogPolicyRequest& req) {
                              // Without a reason the field is left unset rather than set to an
                              // empty string.
                              if (!o.reason.empty()) req.set_reason(o.reason);
                            }),
      &api::AdminServiceClient::DeleteRetrieveMemoryLogPolicy,
      [&](const v1::DeleteRetrieveMemoryLogPolicyResponse& r) {
        // The address is passed because renderReplyPolicy tests its reply like a pointer before
        // reading it. A reply without the policy therefore ends in an error here.
        return renderReplyPolicy(cmd, &r, *format, "delete RetrieveMemory log policy");
      });
}

}  // namespace

CommandPtr newDeleteCommand() {
  auto del = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "delete <policy-id>",
      .short_help = "Delete a RetrieveMemory auto-logging policy",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"AdminService"}},
  });
  {
    // Lives as long as the command, which the flag pointers and the callback depend on.
    auto& o = del->Keep<DeleteOptions>();
    del->Flags().StringVar(&o.reason, "reason", "", "", "Optional tombstone reason");
    del->Flags().StringVar(&o.output, "output", "o", "text",
                           "Output format: text, json, compact, quiet");
    del->MutableSpec().run = [&o](cli::Command& c, const cli::Args& a) {
      return runRetrieveLogPolicyDelete(c, o, a);
    };
  }
  return del;
}

}  // namespace velmora::commands::system::retrieve_log_policy
