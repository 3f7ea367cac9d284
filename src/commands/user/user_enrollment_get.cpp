// `user enrollment get`.
#include <memory>
#include <string>

#include "api/user_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::user {
namespace {

// One enrollment's metadata: json by default, a table on request.
constinit const shared::FormatFlag kEnrollmentFormat{
    .default_name = "json",
    .help = "Output format: json, table, compact, quiet",
    .names = {"json", "compact", "quiet", "table"}};

// Fetches one enrollment and renders its metadata. Argument handling and the call are left to
// CallEnrollment, which takes the format check as a callback.
Status runGetEnrollment(Command& cmd, const Args& args, const std::string& formatFlag) {
  Result<std::string> format;
  auto resp = CallEnrollment<v1::GetUserEnrollmentRequest>(
      cmd, args, "get user enrollment", &api::UserServiceClient::GetUserEnrollment,
      [&]() -> Status {
        // The callback stores its result in the outer variable and also returns any error as a
        // Status. The format is dereferenced below just after the response has tested good, so
        // this callback must keep passing its failure on.
        format = shared::CheckFormat(kEnrollmentFormat, formatFlag);
        if (!format) return std::unexpected(format.error());
        return Ok();
      });
  if (!resp) return std::unexpected(resp.error());
  return renderUserEnrollment(cmd.Out(), &(*resp)->enrollment(), *format);
}

}  // namespace

std::unique_ptr<Command> newEnrollmentGetCommand() {
  auto get = std::make_unique<Command>(Command::Spec{
      .use = "get <user-id> <enrollment-id>",
      .short_help = "Get non-secret enrollment metadata",
      .args = cli::ExactArgs(2),
      .calls = {.services = {"UserService"}},
  });
  // The sole option is a string kept with the command, since the format flag and the run lambda
  // both refer to it after this function returns.
  auto& format = get->Keep<std::string>();
  shared::AddFormatFlag(get->Flags(), format, kEnrollmentFormat);
  get->MutableSpec().run = [&format](Command& c, const Args& a) {
    return runGetEnrollment(c, a, format);
  };
  return get;
}

}  // namespace velmora::commands::user
