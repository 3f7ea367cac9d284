// `user list`.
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
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/principal_commands.h"
#include "commands/shared/record_runners.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "net/call.h"

namespace velmora::commands::user {
namespace {

using shared::PadColumn;
using shared::PrincipalOptions;

// Cells for the three enrollment columns. A dash stays wherever the response carries no value, so
// table and compact rows keep the same number of columns.
struct userEnrollmentDisplay {
  std::string eligibility = "-", openStatus = "-", openExpiresAt = "-";
};

// Turns a user's optional enrollment summary into cells. With no summary all three stay "-", which
// is not the same as INELIGIBLE: a dash means the response said nothing about eligibility.
userEnrollmentDisplay userEnrollmentSummaryColumns(const v1::User& u) {
  userEnrollmentDisplay d;
  if (!u.has_enrollment_summary()) return d;
  const auto& s = u.enrollment_summary();
  // Eligibility has no presence test of its own, so once a summary is there the cell reads one
  // word or the other, and an unset value reads as INELIGIBLE.
  d.eligibility = s.bootstrap_eligible() ? "ELIGIBLE" : "INELIGIBLE";
  if (s.has_open_enrollment_status())
    d.openStatus = EnrollmentStatusName(s.open_enrollment_status());
  // Status and expiry are tested apart, so a row can show a status and still have "-" for its
  // expiry.
  if (s.has_open_enrollment_expires_at()) {
    d.openExpiresAt = base::formatTimestamp(&s.open_enrollment_expires_at());
  }
  return d;
}

// Writes one page as aligned text. An empty page gives a sentence and no header. Header and rows
// are flushed separately so that a write error names the part that failed.
Status writeUserTable(std::ostream& out, const v1::ListUsersResponse& page, bool noTruncate,
                      bool summary) {
  if (page.users().empty()) {
    out << "No users found.\n";
    return shared::FlushedOrFail(out, "failed to write empty user page");
  }
  // Builds the header and the data rows alike, so their widths cannot drift apart. The header
  // passes a null d; each use of d sits behind the header test and must stay there.
  auto line = [&](std::string_view id, std::string_view email, std::string_view username,
                  std::string_view name, std::string_view state, const userEnrollmentDisplay* d,
                  bool header) {
    // The widths 36, 24 and 30 are also the limits given to CutCell in the row loop below; change
    // both together or the columns stop lining up.
    std::string s = PadColumn(id, 36) + " " + PadColumn(email, 36) + " " + PadColumn(username, 24) +
                    " " + PadColumn(name, 30) + " " + PadColumn(state, 8);
    if (summary) {
      // 21 and 11 are the lengths of the two headings themselves. The last column is left
      // unpadded, so lines do not end in blanks.
      s += " " + PadColumn(header ? "BOOTSTRAP ELIGIBILITY" : d->eligibility, 21) + " " +
           PadColumn(header ? "OPEN STATUS" : d->openStatus, 11) + " " +
           (header ? std::string("OPEN EXPIRES") : d->openExpiresAt);
    }
    return s + "\n";
  };
  out << line("USER ID", "EMAIL", "USERNAME", "DISPLAY NAME", "STATE", nullptr, true);
  VELMORA_TRY(shared::FlushedOrFail(out, "failed to write user table header"));
  for (const auto& u : page.users()) {
    userEnrollmentDisplay d = userEnrollmentSummaryColumns(u);
    out << line(base::formatUUID(u.user_id()), base::CutCell(u.email(), 36, noTruncate),
                base::CutCell(u.username(), 24, noTruncate),
                base::CutCell(u.display_name(), 30, noTruncate), UserState(u), &d, false);
  }
  // A stream keeps its failed state, so one check after the loop covers the rows before it.
  return shared::FlushedOrFail(out, "failed to write user table row");
}

// Rebuilds the command that fetches the next page, repeating the filters of this one. With deleted
// users included and a typed limit of 50, the token is followed by --include-deleted and
// --max-results 50, then the output flags.
std::string userContinuation(const std::string& token, const std::string& format,
                             const PrincipalOptions& o) {
  std::string text = "\nNext page:\n  velmora user list --next-token " +
                     base::ShellHintValue(token, base::HintQuote::kDouble);
  if (o.include_deleted) text += " --include-deleted";
  // This goes by the flag's value, not by whether it was typed, so an explicit =false is left out
  // of the hint.
  if (o.include_enrollment_summary) text += " --include-enrollment-summary";
  text += shared::SortedLabelHint(o.labels);
  if (o.max_results_set) text += fmt::format(" --max-results {}", o.max_results);
  return text + shared::LifecycleHintTail(o.no_truncate, o.quiet, format) + "\n";
}

// Takes its own copy of the options because it records in them which flags were typed. Labels and
// output format are resolved before RunList, so a mistake in either ends the command before the
// list call.
Status runListUsers(Command& cmd, PrincipalOptions o) {
  o.include_enrollment_set = cmd.Changed("include-enrollment-summary");
  o.max_results_set = cmd.Changed("max-results");
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::ListUsersRequest req;
  req.set_include_deleted(o.include_deleted);
  for (const auto& [k, v] : *labels) (*req.mutable_label_selectors())[k] = v;
  // Sent whenever the flag was typed, even as =false, so the request can tell an explicit no from
  // silence. The extra columns follow the value alone.
  if (o.include_enrollment_set) req.set_include_enrollment_summary(o.include_enrollment_summary);
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  const bool summary = o.include_enrollment_summary;
  using Page = v1::ListUsersResponse;
  // The callbacks hold o and summary by reference, so they may run only while this function is
  // still active.
  return shared::RunList(
      cmd,
      shared::PrincipalCall(
          {.Operation = "list users", .Resource = "user", .MaxRateLimitRetries = 1}),
      userClient, &api::UserServiceClient::ListUsers, std::move(req),
      {.size = o.max_results, .token = o.next_token}, *format,
      shared::LifecycleListOutput<Page>(
          {"failed to format user page as JSON", "failed to write user page JSON"},
          [&](std::ostream& out, const Page& p) {
            return writeUserTable(out, p, o.no_truncate, summary);
          },
          [&](std::ostream& out, const Page& p) {
            // Compact rows are tab-separated and uncut. An empty page writes no line here, unlike
            // the table.
            for (const auto& u : p.users()) {
              std::string row = CompactUser(u);
              if (summary) {
                auto d = userEnrollmentSummaryColumns(u);
                row += "\t" + d.eligibility + "\t" + d.openStatus + "\t" + d.openExpiresAt;
              }
              out << row << "\n";
            }
            return shared::FlushedOrFail(out, "failed to write compact user row");
          },
          [](std::ostream& out, const Page& p) {
            for (const auto& u : p.users()) out << base::formatUUID(u.user_id()) << "\n";
            return shared::FlushedOrFail(out, "failed to write user UUID");
          },
          [&](const std::string& token, const std::string& f) {
            return std::vector<shared::HintPart>{
                {userContinuation(token, f, o), "failed to write user continuation"}};
          }));
}

}  // namespace

// The first callback binds flags to the options and the second passes them to runListUsers, which
// copies them.
std::unique_ptr<cli::Command> newListCommand() {
  return shared::NewPrincipalCommand(
      {.use = "list",
       .short_help = "List readable human users",
       .long_help = "List one stable page of human users visible to the "
                    "authenticated principal.",
       .example = "  velmora user list\n  velmora user list -l team=search "
                  "--include-deleted\n  velmora user list -q",
       .args = cli::NoArgs(),
       .calls = {.services = {"UserService"}}},
      [](cli::FlagSet& f, PrincipalOptions& o) {
        shared::AddListFlags(f, o, "Maximum users in one page", "Output only user UUIDs");
        f.BoolVar(&o.include_enrollment_summary, "include-enrollment-summary", "", false,
                  "Include authorized bootstrap eligibility, open-enrollment "
                  "status, and expiry");
      },
      [](Command& c, const Args&, const PrincipalOptions& o) { return runListUsers(c, o); });
}

}  // namespace velmora::commands::user
