// `user create|get|list|update|delete`, `user enrollment create|get|list|revoke`
// and `user enroll`, over UserService.
#include "commands/user/user.h"

#include "api/user_service.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/principal_commands.h"
#include "commands/user/user_common.h"
#include "env/env.h"

namespace velmora::commands {
namespace principal {

Result<std::unique_ptr<api::UserServiceClient>> userClient(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewUserServiceClient);
}

}  // namespace principal

CommandPtr newUserCommand() {
  using cli::Command;
  using namespace principal;
  using namespace principal::users;
  auto user = std::make_unique<Command>(Command::Spec{
      .use = "user",
      .short_help = commands::kUserShortHelp,
      .long_help = "Create, inspect, list, update, and permanently soft-delete human users.\n\n"
                   "Creating a user does not issue an API key, assign a role, or enroll an "
                   "authentication method.",
  });
  const auto selectors = [](cli::FlagSet& f, PrincipalOptions& o) {
    f.StringVar(&o.email, "email", "", "", "Select by exact email address");
    f.StringVar(&o.username, "username", "", "", "Select by exact username");
  };
  AddPrincipalCommands(
      *user,
      {.create = {
           .spec = {.use = "create",
                    .short_help = "Create a dormant human user",
                    .example = "  velmora user create --email pat@example.com -n \"Pat Doe\"\n"
                               "  velmora user create --id <user-id> --email pat@example.com "
                               "--username pat -l team=search",
                    .args = cli::NoArgs()},
           .flags =
               [](cli::FlagSet& f, PrincipalOptions& o) {
                 f.StringVar(&o.email, "email", "", "", "Unique email address");
                 f.StringVar(&o.username, "username", "", "", "Optional unique username");
               },
           .run = [](Command& c, const Args&,
                     const PrincipalOptions& o) { return runCreateUser(c, o); },
           .required = {"email"}},
       .get = {.spec = {.use = "get [user-id]",
                        .short_help = "Get a human user",
                        .long_help =
                            "Get one human user by UUID, email, or username.\n\nWith no "
                            "selector, the command gets the currently authenticated human.",
                        .example = "  velmora user get\n  velmora user get <user-id>\n"
                                   "  velmora user get --email pat@example.com\n  velmora user get "
                                   "--username pat",
                        .args = cli::MaximumNArgs(1)},
               .flags = selectors,
               .run = [](Command& c, const Args& a,
                         const PrincipalOptions& o) { return runGetUser(c, a, o); }},
       .list = {.spec = {.use = "list",
                         .short_help = "List readable human users",
                         .long_help = "List one stable page of human users visible to the "
                                      "authenticated principal.",
                         .example = "  velmora user list\n  velmora user list -l team=search "
                                    "--include-deleted\n  velmora user list -q",
                         .args = cli::NoArgs()},
                .flags =
                    [](cli::FlagSet& f, PrincipalOptions& o) {
                      f.BoolVar(&o.include_enrollment_summary, "include-enrollment-summary", "",
                                false,
                                "Include authorized bootstrap eligibility, open-enrollment "
                                "status, and expiry");
                    },
                .run = [](Command& c, const Args&,
                          const PrincipalOptions& o) { return runListUsers(c, o); }},
       .update = {.spec = {.use = "update <user-id>",
                           .short_help = "Update a human user's profile or labels",
                           .example = "  velmora user update <user-id> -n \"Pat Q. Doe\"\n"
                                      "  velmora user update <user-id> --username \"\" -l "
                                      "team=search",
                           .args = cli::ExactArgs(1)},
                  .flags =
                      [](cli::FlagSet& f, PrincipalOptions& o) {
                        f.StringVar(&o.email, "email", "", "", "Replacement email address");
                        f.StringVar(&o.username, "username", "", "",
                                    "Replacement username; empty clears it");
                      },
                  .run = [](Command& c, const Args& a,
                            const PrincipalOptions& o) { return runUpdateUser(c, a[0], o); }},
       .del = {.spec = {.use = "delete <user-id>",
                        .short_help = "Permanently soft-delete a human user",
                        .long_help = "Permanently soft-delete a human user.\n\nThe current "
                                     "Velmora instance owner cannot be deleted until ownership "
                                     "is transferred.",
                        .example = "  velmora user delete <user-id>",
                        .args = cli::ExactArgs(1)},
               .run = [](Command& c, const Args& a,
                         const PrincipalOptions& o) { return runDeleteUser(c, a[0], o.quiet); }},
       .create_id = "Optional client-provided user UUID",
       .create_describe = {.display_name = "Optional human-facing name",
                           .labels = "Label key=value (repeatable)",
                           .display_name_shorthand = "n"},
       .update_describe = {.display_name = "Replacement display name; empty clears it",
                           .labels = "Label key=value (repeatable)",
                           .label_strategy = "Label strategy: replace or merge",
                           .display_name_shorthand = "n"},
       .max_results = "Maximum users in one page",
       .list_quiet = "Output only user UUIDs",
       .delete_quiet = "Output only the deleted user UUID"});
  user->AddCommand(newUserOnboardCommand());
  user->AddCommand(newUserEnrollmentCommand());
  user->AddCommand(newEnrollCommand());
  return user;
}

}  // namespace velmora::commands
