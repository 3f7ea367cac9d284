// `user enrollment create`.
#include <memory>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/user_service.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::user {
namespace {

// Creates, or with a flag rotates, the one-time enrollment credential of an existing user and
// prints it. The builder binds flags to this options struct and passes it with the user ID to the
// runner. The runner validates input and output format, makes the call, checks the reply and then
// prints in one of four formats. Since the raw credential is disclosed once, whatever can fail
// locally is checked ahead of the call.
struct enrollmentCreateOptions {
  std::string id;
  bool rotateExisting = false;
  std::string format = "table";
  bool quiet = false;
};

// Each early return before the call leaves the server untouched. After the call the credential
// exists, so a later error can mean it was created but not shown.
Status runCreateEnrollment(Command& cmd, const std::string& userID,
                           const enrollmentCreateOptions& o) {
  v1::CreateUserEnrollmentRequest req;
  auto user = base::ParseRequiredID(userID, "user");
  if (!user) return std::unexpected(user.error());
  req.set_user_id(*user);
  req.set_rotate_existing(o.rotateExisting);
  // The result has two layers: the outer one reports a malformed ID, the inner one tells whether
  // an ID was given. With no --id the request field stays unset.
  auto id = base::parseOptionalID(o.id, "enrollment");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_enrollment_id(**id);
  // Resolved before the call, because a format error found afterwards would waste a credential
  // that cannot be shown again.
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  net::Options opts{
      .Operation = "create user enrollment", .Resource = "user enrollment", .ResourceID = o.id};
  // Replaces the message for status code 5 with one naming the user ID as typed. The ID is
  // captured by value, so the handler does not depend on the lifetime of the argument.
  opts.Messages[5] = [userID](const net::RPCStatus&) {
    return fmt::format("user not found: {}", userID);
  };
  auto resp = shared::Call(cmd, shared::PrincipalCall(opts), userClient,
                           &api::UserServiceClient::CreateUserEnrollment, req);
  if (!resp) return std::unexpected(resp.error());
  const auto& r = **resp;
  // An enrollment without its identifier is none.
  if (!r.has_enrollment() || r.enrollment().enrollment_id().empty() ||
      r.enrollment_token().empty()) {
    return Fail("create user enrollment response omitted its enrollment or credential");
  }
  std::ostream& out = cmd.Out();
  // The JSON branch prints the full response, credential included, whereas the table branch has to
  // add the credential separately.
  if (*format == "json") {
    auto json = api::formatProtoMessageAsJSON(r);
    if (!json) {
      return WrapErr("failed to format enrollment creation response as JSON", json.error());
    }
    out << *json << "\n";
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write enrollment creation response"));
  } else if (*format == "quiet") {
    // Control characters are escaped so that a credential from the server cannot disturb the
    // terminal or break the single-line output.
    out << base::EscapeControls(r.enrollment_token()) << "\n";
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write enrollment credential"));
  } else if (*format == "compact") {
    out << fmt::format("{}\t{}\t{}\n", base::formatUUID(r.enrollment().enrollment_id()),
                       EnrollmentStatusName(r.enrollment().status()),
                       base::EscapeCell(r.enrollment_token()));
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write compact enrollment creation response"));
  } else {
    // The renderer receives the enrollment record and not the whole response, so the credential is
    // appended after it.
    VELMORA_TRY(renderUserEnrollment(out, &r.enrollment(), "table"));
    out << "\nEnrollment Token: " << base::EscapeCell(r.enrollment_token()) << "\n";
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write enrollment credential"));
  }
  // Sent to standard error in every format, which keeps quiet output down to the credential alone.
  cmd.Err() << "IMPORTANT: Save the enrollment credential. It will not be shown again.\n";
  return shared::FlushedOrFail(cmd.Err(), "failed to write enrollment credential warning");
}

}  // namespace

std::unique_ptr<Command> newEnrollmentCreateCommand() {
  auto create = std::make_unique<Command>(Command::Spec{
      .use = "create <user-id>",
      .short_help = "Create or rotate a human user's enrollment credential",
      .long_help = "Create a short-lived, one-time enrollment credential for an existing dormant "
                   "human.\n\nThe raw credential is disclosed once. Use --rotate-existing to "
                   "atomically revoke a still-open\ncredential and replace it. An expired "
                   "credential is replaced without that flag.",
      .example = "  velmora user enrollment create <user-id>\n"
                 "  velmora user enrollment create <user-id> --rotate-existing --id "
                 "<enrollment-id>",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"UserService"}},
  });
  // Kept with the command because both the flags and the run lambda refer to it when the command
  // is later parsed and run.
  auto& o = create->Keep<enrollmentCreateOptions>();
  auto& f = create->Flags();
  f.StringVar(&o.id, "id", "", "", "Optional client-provided enrollment UUID");
  f.BoolVar(&o.rotateExisting, "rotate-existing", "", false,
            "Revoke and replace the user's current open enrollment");
  shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only the one-time enrollment credential");
  create->MutableSpec().run = [&o](Command& c, const Args& a) {
    return runCreateEnrollment(c, a[0], o);
  };
  return create;
}

}  // namespace velmora::commands::user
