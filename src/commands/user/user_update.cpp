// `user update`.
#include <memory>

#include "api/user_service.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::user {
namespace {

using shared::PrincipalOptions;

// Builds a partial update: only fields whose flags were typed are set, so a change of email sends
// no username or display name.
Result<v1::UpdateUserRequest> buildUpdateUserRequest(Command& cmd, const std::string& id,
                                                     const PrincipalOptions& o) {
  v1::UpdateUserRequest req;
  auto bytes = base::ParseRequiredID(id, "user");
  if (!bytes) return std::unexpected(bytes.error());
  req.set_user_id(*bytes);
  // The test is Changed and not emptiness, because an empty value has a meaning. With --username
  // "" the request carries an empty username, which clears it; without the flag the field stays
  // unset.
  if (cmd.Changed("email")) req.set_email(o.email);
  if (cmd.Changed("username")) req.set_username(o.username);
  if (cmd.Changed("display-name")) req.set_display_name(o.describe.display_name);
  // Adds the label changes straight to the request; an error there ends the build.
  VELMORA_TRY(shared::SetLabelChange(cmd, o, req));
  return req;
}

// The build result is passed on unopened, so a bad ID or label comes back through
// SendPrincipalRecord like other errors. The ID goes into the call description as typed.
Status runUpdateUser(Command& cmd, const std::string& id, const PrincipalOptions& o) {
  return shared::SendPrincipalRecord(
      cmd, buildUpdateUserRequest(cmd, id, o), o.format,
      shared::PrincipalCall({.Operation = "update user", .Resource = "user", .ResourceID = id}),
      userClient, &api::UserServiceClient::UpdateUser, renderUser);
}

}  // namespace

std::unique_ptr<cli::Command> newUpdateCommand() {
  return shared::NewPrincipalCommand(
      {.use = "update <user-id>",
       .short_help = "Update a human user's profile or labels",
       .example = "  velmora user update <user-id> -n \"Pat Q. Doe\"\n"
                  "  velmora user update <user-id> --username \"\" -l "
                  "team=search",
       .args = cli::ExactArgs(1),
       .calls = {.services = {"UserService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) {
        // The shared helper adds the common flags with the wording given here; email and username
        // exist only for users and are added after it.
        shared::AddUpdateFlags(f, o,
                               {.display_name = "Replacement display name; empty clears it",
                                .labels = "Label key=value (repeatable)",
                                .label_strategy = "Label strategy: replace or merge",
                                .display_name_shorthand = "n"});
        f.StringVar(&o.email, "email", "", "", "Replacement email address");
        f.StringVar(&o.username, "username", "", "", "Replacement username; empty clears it");
      },
      [](Command& c, const Args& a, const PrincipalOptions& o) {
        // ExactArgs(1) guarantees that a[0] exists.
        return runUpdateUser(c, a[0], o);
      });
}

}  // namespace velmora::commands::user
