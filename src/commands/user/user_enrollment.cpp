// `user enrollment`: the group of create, get, list and revoke.
#include <utility>

#include "cli/flags.h"
#include "commands/shared/format_flag.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"

namespace velmora::commands::principal {
namespace users {

// One enrollment's metadata: json by default, a table on request.
constinit const shared::FormatFlag kEnrollmentFormat{
    .default_name = "json",
    .help = "Output format: json, table, compact, quiet",
    .names = {"json", "compact", "quiet", "table"}};

}  // namespace users

namespace {

using cli::Args;
using cli::Command;

}  // namespace

std::unique_ptr<Command> newUserEnrollmentCommand() {
  using namespace users;
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "enrollment",
      .short_help = "Manage one-time human enrollment credentials",
      .long_help = "Create, inspect, list, and revoke one-time credentials that let dormant human "
                   "users\npublish their first API key. Raw enrollment credentials are returned "
                   "only by create.",
  });
  {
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
    });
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
    group->AddCommand(std::move(create));
  }
  {
    auto get = std::make_unique<Command>(Command::Spec{
        .use = "get <user-id> <enrollment-id>",
        .short_help = "Get non-secret enrollment metadata",
        .args = cli::ExactArgs(2),
    });
    auto& format = get->Keep<std::string>();
    shared::AddFormatFlag(get->Flags(), format, kEnrollmentFormat);
    get->MutableSpec().run = [&format](Command& c, const Args& a) {
      return runGetEnrollment(c, a, format);
    };
    group->AddCommand(std::move(get));
  }
  {
    auto list = std::make_unique<Command>(Command::Spec{
        .use = "list <user-id>",
        .short_help = "List a human user's enrollment history",
        .args = cli::ExactArgs(1),
    });
    auto& o = list->Keep<enrollmentListOptions>();
    auto& f = list->Flags();
    f.Int32Var(&o.maxResults, "max-results", "", 0, "Maximum enrollments in one page");
    f.StringVar(&o.nextToken, "next-token", "", "", "Opaque token for the next page");
    shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
    f.BoolVar(&o.quiet, "quiet", "q", false, "Output only enrollment UUIDs");
    f.BoolVar(&o.noTruncate, "no-trunc", "", false, "Do not truncate table values");
    list->MutableSpec().run = [&o](Command& c, const Args& a) {
      return runListEnrollments(c, a[0], o);
    };
    group->AddCommand(std::move(list));
  }
  {
    auto revoke = std::make_unique<Command>(Command::Spec{
        .use = "revoke <user-id> <enrollment-id>",
        .short_help = "Permanently revoke a human-user enrollment",
        .args = cli::ExactArgs(2),
    });
    auto& quiet = revoke->Keep<bool>();
    revoke->Flags().BoolVar(&quiet, "quiet", "q", false, "Output only the enrollment UUID");
    revoke->MutableSpec().run = [&quiet](Command& c, const Args& a) {
      return runRevokeEnrollment(c, a, quiet);
    };
    group->AddCommand(std::move(revoke));
  }
  return group;
}

}  // namespace velmora::commands::principal
