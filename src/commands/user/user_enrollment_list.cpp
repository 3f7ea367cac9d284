// `user enrollment list`.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/user_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::user {
namespace {

// Lists one page of a user's enrollments and, when there are more, suggests the command for the
// next page. The runner validates the user ID and format, then gives shared::RunList a request,
// paging values and a set of output callbacks. Table output has its own layout, while compact and
// quiet output share a per-record renderer. The options struct feeds both the request and the
// suggested command, so a new flag that affects paging or display may need to appear in both.
struct enrollmentListOptions {
  int32_t maxResults = 0;
  std::string nextToken;
  std::string format = "table";
  bool quiet = false;
  bool noTruncate = false;
};

// The lambdas below capture the options and user ID by reference, which works because both outlive
// the RunList call that uses them.
Status runListEnrollments(Command& cmd, const std::string& userID, const enrollmentListOptions& o) {
  // Remembers whether the flag was given, not its value, so an explicit 0 is repeated in the
  // next-page hint while an untouched default is left out.
  const bool maxSet = cmd.Changed("max-results");
  auto user = base::ParseRequiredID(userID, "user");
  if (!user) return std::unexpected(user.error());
  v1::ListUserEnrollmentsRequest req;
  req.set_user_id(*user);
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  using Page = v1::ListUserEnrollmentsResponse;
  // Renders records one by one and stops at the first error. The format is a parameter so that the
  // compact and quiet callbacks can share this code.
  auto records = [](std::ostream& out, const Page& page, const std::string& format) -> Status {
    for (const auto& e : page.enrollments()) VELMORA_TRY(renderUserEnrollment(out, &e, format));
    return Ok();
  };
  auto table = [&o](std::ostream& out, const Page& page) {
    // An empty page prints a sentence in place of a header with no rows, and still goes through
    // the flush check below.
    if (page.enrollments().empty()) {
      out << "No user enrollments found.\n";
    } else {
      // Columns are 36, 12, 10, 24 and 24 wide with four single spaces between, so a row whose
      // values fit is 110 characters. The first width matches the 36 characters of a UUID in text
      // form.
      auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                     std::string_view e) {
        return shared::PadColumn(a, 36) + " " + shared::PadColumn(b, 12) + " " +
               shared::PadColumn(c, 10) + " " + shared::PadColumn(d, 24) + " " +
               shared::PadColumn(e, 24) + "\n";
      };
      out << line("ENROLLMENT ID", "PREFIX", "STATUS", "CREATED", "EXPIRES");
      for (const auto& e : page.enrollments()) {
        // The prefix is limited to 12 characters and the timestamps to 24, matching their columns.
        // With --no-trunc the full values are used, and a long one can push later columns out of
        // line. An absent timestamp is passed as a null pointer, not as a default date.
        out << line(base::formatUUID(e.enrollment_id()),
                    base::CutCell(e.credential_prefix(), 12, o.noTruncate),
                    EnrollmentStatusName(e.status()),
                    base::truncateMaybe(
                        base::formatTimestamp(e.has_created_at() ? &e.created_at() : nullptr), 24,
                        o.noTruncate),
                    base::truncateMaybe(
                        base::formatTimestamp(e.has_expires_at() ? &e.expires_at() : nullptr), 24,
                        o.noTruncate));
      }
    }
    return shared::FlushedOrFail(out, "failed to write enrollment table row");
  };
  // Builds a command the user can paste into a shell, so the user ID and token go through shell
  // quoting. The flags that shape the output are carried over as well, to make the next page look
  // like this one.
  auto hint = [&](const std::string& token, const std::string& format) {
    std::string text = "\nNext page:\n  velmora user enrollment list " +
                       base::ShellHintValue(userID) + " --next-token " +
                       base::ShellHintValue(token, base::HintQuote::kDouble);
    if (maxSet) text += fmt::format(" --max-results {}", o.maxResults);
    text += shared::LifecycleHintTail(o.noTruncate, o.quiet, format) + "\n";
    return std::vector<shared::HintPart>{
        {std::move(text), "failed to write enrollment continuation"}};
  };
  // The request is moved in and must not be used afterwards; page size and token are passed
  // separately.
  return shared::RunList(
      cmd,
      shared::PrincipalCall({.Operation = "list user enrollments",
                             .Resource = "user enrollment",
                             .ResourceID = userID,
                             .MaxRateLimitRetries = 1}),
      userClient, &api::UserServiceClient::ListUserEnrollments, std::move(req),
      {.size = o.maxResults, .token = o.nextToken}, *format,
      shared::LifecycleListOutput<Page>(
          {"failed to format enrollment page as JSON", "failed to write enrollment page JSON"},
          table,
          [records](std::ostream& out, const Page& page) { return records(out, page, "compact"); },
          [records](std::ostream& out, const Page& page) { return records(out, page, "quiet"); },
          hint));
}

}  // namespace

std::unique_ptr<Command> newEnrollmentListCommand() {
  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list <user-id>",
      .short_help = "List a human user's enrollment history",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"UserService"}},
  });
  // Lives with the command, as the flags write into it during parsing and the run lambda reads it
  // later.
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
  return list;
}

}  // namespace velmora::commands::user
