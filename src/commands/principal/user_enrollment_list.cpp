// `user enrollment list`.
#include <fmt/format.h>

#include "api/record_json.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/principal/principal_commands.h"
#include "commands/principal/user.h"
#include "commands/principal/user_common.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "net/call.h"
#include "net/context.h"

namespace velmora::commands::principal::users {

// Fetches one page of a user's enrollments and prints it as JSON, as a table, or record by record
// through renderUserEnrollment. The user ID and the output format are checked before the call, so
// a bad value returns before the request goes out. The JSON path returns with the page alone,
// while the other formats go on to print a command for the next page when the response carries a
// token.
Status runListEnrollments(Command& cmd, const std::string& userID, const enrollmentListOptions& o) {
  const bool maxSet = cmd.Changed("max-results");
  const bool tokenSet = cmd.Changed("next-token");
  auto user = RequiredUUID(userID, "user");
  if (!user) return std::unexpected(user.error());
  v1::ListUserEnrollmentsRequest req;
  req.set_user_id(*user);
  // Both fields are set only when their flag was given, so an omitted flag leaves the field unset.
  // A given value is passed on as typed, with no range check here.
  if (maxSet) req.set_max_results(o.maxResults);
  if (tokenSet) req.set_next_token(o.nextToken);
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto resp = shared::Call(cmd,
                           PrincipalCall({.Operation = "list user enrollments",
                                          .Resource = "user enrollment",
                                          .ResourceID = userID,
                                          .MaxRateLimitRetries = 1}),
                           userClient, &api::UserServiceClient::ListUserEnrollments, req);
  if (!resp) return std::unexpected(resp.error());
  const auto& page = **resp;
  std::ostream& out = cmd.Out();
  if (*format == "json") {
    auto json = api::formatProtoMessageAsJSON(page);
    if (!json) return WrapErr("failed to format enrollment page as JSON", json.error());
    out << *json << "\n";
    return wrote(out, "failed to write enrollment page JSON");
  }
  if (*format == "table") {
    if (page.enrollments().empty()) {
      out << "No user enrollments found.\n";
    } else {
      // The first column is 36 wide because that is the length of a UUID in its usual text form.
      auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                     std::string_view e) {
        return PadColumn(a, 36) + " " + PadColumn(b, 12) + " " + PadColumn(c, 10) + " " +
               PadColumn(d, 24) + " " + PadColumn(e, 24) + "\n";
      };
      out << line("ENROLLMENT ID", "PREFIX", "STATUS", "CREATED", "EXPIRES");
      for (const auto& e : page.enrollments()) {
        // An unset timestamp goes in as null: protobuf would otherwise hand back a default
        // message, which reads as the epoch.
        out << line(
            base::formatUUID(e.enrollment_id()),
            base::EscapeControls(base::truncateMaybe(e.credential_prefix(), 12, o.noTruncate)),
            enrollmentStatusName(e.status()),
            base::truncateMaybe(
                base::formatTimestamp(e.has_created_at() ? &e.created_at() : nullptr), 24,
                o.noTruncate),
            base::truncateMaybe(
                base::formatTimestamp(e.has_expires_at() ? &e.expires_at() : nullptr), 24,
                o.noTruncate));
      }
    }
    VELMORA_TRY(wrote(out, "failed to write enrollment table row"));
  } else {
    for (const auto& e : page.enrollments()) VELMORA_TRY(renderUserEnrollment(out, &e, *format));
  }
  if (page.next_token().empty()) return Ok();
  std::string text = "\nNext page:\n  velmora user enrollment list " +
                     base::ShellHintValue(userID) + " --next-token " +
                     base::ShellHintValue(page.next_token(), base::HintQuote::kDouble);
  if (maxSet) text += fmt::format(" --max-results {}", o.maxResults);
  if (o.noTruncate) text += " --no-trunc";
  // The hint repeats the flags of this call so the next page looks the same. Quiet wins over the
  // format, so with --max-results 50 and --quiet the text ends in "--max-results 50 --quiet" and
  // names no format; a table needs no flag here.
  if (o.quiet) {
    text += " --quiet";
  } else if (*format != "table") {
    text += " --format " + *format;
  }
  std::ostream& hint = shared::lifecycleContinuationWriter(cmd, *format);
  hint << text << "\n";
  return wrote(hint, "failed to write enrollment continuation");
}

}  // namespace velmora::commands::principal::users
