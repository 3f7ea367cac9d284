// `user create`.
#include <memory>
#include <string_view>

#include "api/user_service.h"
#include "base/labels.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::user {
namespace {

using shared::PrincipalOptions;

// The request is built before SendPrincipalRecord is entered and passed on as a Result, so an
// invalid label or ID arrives there as an error in place of a request. Changed tells whether a
// flag was given at all, which an empty string alone cannot show. renderUser prints the created
// user in the format from o.
Status runCreateUser(Command& cmd, const PrincipalOptions& o) {
  return shared::SendPrincipalRecord(
      cmd,
      buildCreateUserRequest(o.id, o.email, o.username, cmd.Changed("username"),
                             o.describe.display_name, cmd.Changed("display-name"),
                             o.describe.labels),
      o.format, shared::PrincipalCall({.Operation = "create user", .Resource = "user"}, true),
      userClient, &api::UserServiceClient::CreateUser, renderUser);
}

}  // namespace

// The first lambda binds the flags to a PrincipalOptions, and the second receives those options
// once they are filled and starts the call.
std::unique_ptr<cli::Command> newCreateCommand() {
  return shared::NewPrincipalCommand(
      {.use = "create",
       .short_help = "Create a dormant human user",
       .example = "  velmora user create --email pat@example.com -n \"Pat Doe\"\n"
                  "  velmora user create --id <user-id> --email pat@example.com "
                  "--username pat -l team=search",
       .args = cli::NoArgs(),
       .calls = {.services = {"UserService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) {
        shared::AddCreateFlags(f, o, "Optional client-provided user UUID",
                               {.display_name = "Optional human-facing name",
                                .labels = "Label key=value (repeatable)",
                                .display_name_shorthand = "n"});
        // Email and username are bound here, next to the flags from AddCreateFlags, and land in
        // the same options object.
        f.StringVar(&o.email, "email", "", "", "Unique email address");
        f.StringVar(&o.username, "username", "", "", "Optional unique username");
      },
      [](Command& c, const Args&, const PrincipalOptions& o) { return runCreateUser(c, o); },
      {"email"});
}

Result<v1::CreateUserRequest> buildCreateUserRequest(std::string_view id, std::string_view email,
                                                     std::string_view username, bool usernameSet,
                                                     std::string_view displayName,
                                                     bool displayNameSet,
                                                     const std::vector<std::string>& labels) {
  // Labels are parsed before the ID, so when both are invalid the label error is reported.
  auto parsed = base::parseLabels(labels);
  if (!parsed) return std::unexpected(parsed.error());
  v1::CreateUserRequest req;
  auto bytes = base::parseOptionalID(id, "user");
  if (!bytes) return std::unexpected(bytes.error());
  // There are two layers: the Result tells whether parsing succeeded, the optional inside it
  // whether an ID was given. Without one the field stays unset in the request.
  if (*bytes) req.set_user_id(**bytes);
  req.set_email(std::string(email));
  for (const auto& [k, v] : *parsed) (*req.mutable_labels())[k] = v;
  // The flag's presence decides, not its text: `--username ""` sets the field to an empty string,
  // while leaving the flag out does not touch it. The display name follows the same rule.
  if (usernameSet) req.set_username(std::string(username));
  if (displayNameSet) req.set_display_name(std::string(displayName));
  return req;
}

}  // namespace velmora::commands::user
