// `user enrollment revoke`.
#include <memory>
#include <ostream>

#include <fmt/format.h>

#include "api/user_service.h"
#include "base/error.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/call.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::user {
namespace {

// Revokes one enrollment, named by user ID and enrollment ID, and confirms it on standard output.
// CallEnrollment receives both arguments, and a failed call returns before anything is printed.
// The confirmation repeats the enrollment ID as the user typed it, not a value taken from the
// reply.
Status runRevokeEnrollment(Command& cmd, const Args& args, bool quiet) {
  auto resp = CallEnrollment<v1::RevokeUserEnrollmentRequest>(
      cmd, args, "revoke user enrollment", &api::UserServiceClient::RevokeUserEnrollment);
  if (!resp) return std::unexpected(resp.error());
  if (quiet) {
    cmd.Out() << args[1] << "\n";
  } else {
    cmd.Out() << fmt::format("Revoked user enrollment {}\n", args[1]);
  }
  // An error here concerns just the confirmation; the revocation has already succeeded by then.
  return shared::FlushedOrFail(cmd.Out(), "failed to write enrollment revocation");
}

}  // namespace

std::unique_ptr<Command> newEnrollmentRevokeCommand() {
  auto revoke = std::make_unique<Command>(Command::Spec{
      .use = "revoke <user-id> <enrollment-id>",
      .short_help = "Permanently revoke a human-user enrollment",
      .args = cli::ExactArgs(2),
      .calls = {.services = {"UserService"}},
  });
  // One kept bool serves as the whole option set, shared by the flag binding and the run lambda.
  auto& quiet = revoke->Keep<bool>();
  revoke->Flags().BoolVar(&quiet, "quiet", "q", false, "Output only the enrollment UUID");
  revoke->MutableSpec().run = [&quiet](Command& c, const Args& a) {
    return runRevokeEnrollment(c, a, quiet);
  };
  return revoke;
}

}  // namespace velmora::commands::user
