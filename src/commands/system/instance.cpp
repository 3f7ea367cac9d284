// `velmora system instance`: the instance's identity and its owner.
#include "api/admin_service.h"
#include "base/error.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/system/system_common.h"
#include "net/call.h"

namespace velmora::commands::system {
namespace {

using cli::Command;

Status runInstance(Command& cmd, const std::string& formatFlag) {
  auto format = shared::CheckFormat(shared::kRecordFormat, formatFlag);
  if (!format) return std::unexpected(format.error());
  cmd.SilenceUsage();
  auto reply = shared::Call(cmd,
                            {.options = net::Options{.Operation = "get Velmora instance",
                                                     .Resource = "Velmora instance",
                                                     .MaxRateLimitRetries = 1},
                             .order = shared::CallOrder::kKeyFirst,
                             .require_reply = true},
                            sharedAdminClient, &api::AdminServiceClient::GetInstance,
                            v1::GetInstanceRequest());
  if (!reply) return std::unexpected(reply.error());
  if (!(*reply)->has_instance()) {
    return Fail(shared::EmptyReply("get Velmora instance"));
  }
  return renderInstance(cmd, (*reply)->instance(), *format, "instance");
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr newSystemInstanceCommand() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "instance",
      .short_help = commands::kSystemInstanceShortHelp,
      .long_help = "Read the singleton Velmora instance: its identity and its current owner.",
      .example = "  # The instance as JSON\n"
                 "  velmora system instance\n"
                 "\n"
                 "  # Only the instance UUID\n"
                 "  velmora system instance --format quiet",
      .args = cli::NoArgs(),
      .calls = {.services = {"AdminService"}},
  });
  auto& format = cmd->Keep<std::string>();
  shared::AddFormatFlag(cmd->Flags(), format, shared::kRecordFormat);
  cmd->MutableSpec().run = [&format](cli::Command& c, const cli::Args&) {
    return system::runInstance(c, format);
  };
  return cmd;
}

}  // namespace velmora::commands
