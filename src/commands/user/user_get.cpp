// `user get`.
#include <memory>

#include "api/user_service.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::user {
namespace {

using shared::PrincipalOptions;

// Looks up one human user by ID, email or username and renders the record. The builder declares
// the flags and the runner turns at most one selector into a request field. Selector and format
// problems are reported before the call is made.
Status runGetUser(Command& cmd, const Args& args, const PrincipalOptions& o) {
  const bool emailSet = cmd.Changed("email");
  const bool usernameSet = cmd.Changed("username");
  // Counts selectors: an ID plus --email gives 1 + 1 + 0 = 2 and is refused. Zero is allowed, and
  // no selector field is then set, which asks for the currently authenticated user.
  if (args.size() + (emailSet ? 1 : 0) + (usernameSet ? 1 : 0) > 1) {
    return Fail("specify only one of user ID, --email, or --username");
  }
  v1::GetUserRequest req;
  if (!args.empty()) {
    auto id = base::ParseRequiredID(args[0], "user");
    if (!id) return std::unexpected(id.error());
    req.set_user_id(*id);
  } else if (emailSet) {
    // A flag given with a blank value is an error, so it cannot be mistaken for having no
    // selector. Trimming is for this test alone; the value is sent as typed.
    if (base::TrimSpace(o.email).empty()) return Fail("email selector must not be blank");
    req.set_email(o.email);
  } else if (usernameSet) {
    if (base::TrimSpace(o.username).empty()) return Fail("username selector must not be blank");
    req.set_username(o.username);
  }
  req.set_include_deleted(o.include_deleted);
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto user =
      shared::Call(cmd,
                   shared::PrincipalCall(
                       {.Operation = "get user", .Resource = "user", .MaxRateLimitRetries = 1}),
                   userClient, &api::UserServiceClient::GetUser, req);
  if (!user) return std::unexpected(user.error());
  return renderUser(cmd, **user, *format);
}

}  // namespace

// MaximumNArgs(1) lets the ID be left out, so the runner has to test for an empty argument list
// before reading args[0].
std::unique_ptr<cli::Command> newGetCommand() {
  return shared::NewPrincipalCommand(
      {.use = "get [user-id]",
       .short_help = "Get a human user",
       .long_help = "Get one human user by UUID, email, or username.\n\nWith no "
                    "selector, the command gets the currently authenticated human.",
       .example = "  velmora user get\n  velmora user get <user-id>\n"
                  "  velmora user get --email pat@example.com\n  velmora user get "
                  "--username pat",
       .args = cli::MaximumNArgs(1),
       .calls = {.services = {"UserService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) {
        shared::AddGetFlags(f, o);
        f.StringVar(&o.email, "email", "", "", "Select by exact email address");
        f.StringVar(&o.username, "username", "", "", "Select by exact username");
      },
      [](Command& c, const Args& a, const PrincipalOptions& o) { return runGetUser(c, a, o); });
}

}  // namespace velmora::commands::user
