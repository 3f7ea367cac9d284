// `user create|get|list|update|delete`, `user enrollment create|get|list|revoke`
// and `user enroll`, over UserService.
#include "commands/principal/user.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/shared/call_context.h"
#include "api/record_json.h"
#include "api/registry.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/families.h"
#include "commands/principal/enrollment_recovery.h"
#include "commands/principal/principal_commands.h"
#include "commands/principal/written.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/record_runners.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "env/env.h"

namespace velmora::commands {
namespace principal {

// Implements the user commands: the five common ones, the enrollment subgroup and enroll. Most
// handlers take one path: build a request from flags and arguments, settle the output format, call
// UserService through the shared helpers and render the reply. runEnroll differs. Unless the
// server is to generate the API key, it has the key in a recovery file before the call and removes
// that file only after the result has been printed, so a repeated run can send the same key.
// Prompts and warnings go to stderr, which keeps stdout for results.
Result<std::unique_ptr<api::UserServiceClient>> userClient(cli::Command& cmd) {
  return cmd.Env().Client(api::NewUserServiceClient);
}

namespace {

// One enrollment's metadata: json by default, a table on request.
const shared::FormatFlag kEnrollmentFormat{.default_name = "json",
                                           .help = "Output format: json, table, compact, quiet",
                                           .names = {"json", "compact", "quiet", "table"}};

using cli::Args;
using cli::Command;

// Used for the lookup and also in the error text that lists the credential sources, so the two
// cannot differ.
constexpr const char* kEnrollmentTokenEnv = "VELMORA_ENROLLMENT_TOKEN";

// Reports the stream's state after output under the text in context, which names what could not be
// written.
Status wrote(std::ostream& out, const char* context) { return written(out, context); }

// ---- users ---------------------------------------------------------------------

std::string userState(const v1::User& u) { return u.has_deleted_at() ? "DELETED" : "ACTIVE"; }

// Four tab-separated columns without a line end, because runListUsers may append three enrollment
// columns to the row. Email and username are free text and are escaped.
std::string compactUser(const v1::User& u) {
  return fmt::format("{}\t{}\t{}\t{}", base::formatUUID(u.user_id()),
                     base::EscapeControls(u.email()), base::EscapeControls(u.username()),
                     userState(u));
}

// The optional enrollment columns of the user list, as text. A dash stands wherever the server
// sent no value.
struct userEnrollmentDisplay {
  std::string eligibility = "-", openStatus = "-", openExpiresAt = "-";
};

// Shortens the enum name for display. The prefix has 23 characters, so USER_ENROLLMENT_STATUS_X
// becomes X; a name without the prefix is left whole.
std::string enrollmentStatusName(int32_t v) {
  std::string name = api::String(static_cast<v1::UserEnrollmentStatus>(v));
  if (name.starts_with("USER_ENROLLMENT_STATUS_")) name.erase(0, 23);
  return name;
}

// Without a summary all three columns stay dashes. With one, eligibility is always ELIGIBLE or
// INELIGIBLE, while status and expiry are filled separately, each only if it is present.
userEnrollmentDisplay userEnrollmentSummaryColumns(const v1::User& u) {
  userEnrollmentDisplay d;
  if (!u.has_enrollment_summary()) return d;
  const auto& s = u.enrollment_summary();
  d.eligibility = s.bootstrap_eligible() ? "ELIGIBLE" : "INELIGIBLE";
  if (s.has_open_enrollment_status())
    d.openStatus = enrollmentStatusName(s.open_enrollment_status());
  if (s.has_open_enrollment_expires_at()) {
    d.openExpiresAt = base::formatTimestamp(&s.open_enrollment_expires_at());
  }
  return d;
}

// A format other than quiet and compact prints JSON without an error, so the name has to come from
// CheckFormat.
Status renderUser(Command& cmd, const v1::User& u, const std::string& format) {
  std::ostream& out = cmd.Out();
  if (format == "quiet") {
    out << base::formatUUID(u.user_id()) << "\n";
    return wrote(out, "failed to write user UUID");
  }
  if (format == "compact") {
    out << compactUser(u) << "\n";
    return wrote(out, "failed to write compact user");
  }
  auto json = api::formatProtoMessageAsJSON(u);
  if (!json) return WrapErr("failed to format user as JSON", json.error());
  out << *json << "\n";
  return wrote(out, "failed to write user JSON");
}

// Username and display name are passed with their Changed state, so an explicit empty value
// reaches the request and an absent flag does not. The format is checked before the call;
// otherwise a user could be created and then not shown.
Status runCreateUser(Command& cmd, const PrincipalOptions& o) {
  auto req = buildCreateUserRequest(o.id, o.email, o.username, cmd.Changed("username"),
                                    o.describe.display_name, cmd.Changed("display-name"),
                                    o.describe.labels);
  if (!req) return std::unexpected(req.error());
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto user = shared::Call(cmd, PrincipalCall({.Operation = "create user", .Resource = "user"}),
                           userClient, &api::UserServiceClient::CreateUser, *req);
  if (!user) return std::unexpected(user.error());
  return renderUser(cmd, **user, *format);
}

// Accepts at most one selector: the ID argument, --email or --username. With none, the request
// carries no selector, which the command's help describes as getting the current user.
Status runGetUser(Command& cmd, const Args& args, const PrincipalOptions& o) {
  const bool emailSet = cmd.Changed("email");
  const bool usernameSet = cmd.Changed("username");
  // An ID together with --email counts 2 and fails; no selector counts 0 and passes.
  if (args.size() + (emailSet ? 1 : 0) + (usernameSet ? 1 : 0) > 1) {
    return Fail("specify only one of user ID, --email, or --username");
  }
  v1::GetUserRequest req;
  if (!args.empty()) {
    auto id = RequiredUUID(args[0], "user");
    if (!id) return std::unexpected(id.error());
    req.set_user_id(*id);
  } else if (emailSet) {
    // A blank selector is refused, not dropped, so a script with an empty variable gets an error
    // instead of the record for a request without a selector. Only the test trims; the request
    // carries the text as given.
    if (base::TrimSpace(o.email).empty()) return Fail("email selector must not be blank");
    req.set_email(o.email);
  } else if (usernameSet) {
    if (base::TrimSpace(o.username).empty()) return Fail("username selector must not be blank");
    req.set_username(o.username);
  }
  req.set_include_deleted(o.include_deleted);
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  // One retry after rate limiting is allowed for this read. The create, update and delete calls
  // for users leave that option unset.
  auto user = shared::Call(
      cmd, PrincipalCall({.Operation = "get user", .Resource = "user", .MaxRateLimitRetries = 1}),
      userClient, &api::UserServiceClient::GetUser, req);
  if (!user) return std::unexpected(user.error());
  return renderUser(cmd, **user, *format);
}

// Writes one page in fixed-width columns, with three more on the right if summary is set. An empty
// page gets a sentence and no header. The continuation hint is left to the caller.
Status writeUserTable(std::ostream& out, const v1::ListUsersResponse& page, bool noTruncate,
                      bool summary) {
  if (page.users().empty()) {
    out << "No users found.\n";
    return wrote(out, "failed to write empty user page");
  }
  // Header and data rows share this lambda, so their widths cannot drift apart. d is null for the
  // header and may be read only when header is false; the conditional expressions below evaluate
  // just the chosen side.
  auto line = [&](std::string_view id, std::string_view email, std::string_view username,
                  std::string_view name, std::string_view state, const userEnrollmentDisplay* d,
                  bool header) {
    std::string s = PadColumn(id, 36) + " " + PadColumn(email, 36) + " " + PadColumn(username, 24) +
                    " " + PadColumn(name, 30) + " " + PadColumn(state, 8);
    if (summary) {
      // The widths are those of the headings: BOOTSTRAP ELIGIBILITY has 21 characters, OPEN STATUS
      // has 11. The expiry comes last and needs no padding.
      s += " " + PadColumn(header ? "BOOTSTRAP ELIGIBILITY" : d->eligibility, 21) + " " +
           PadColumn(header ? "OPEN STATUS" : d->openStatus, 11) + " " +
           (header ? std::string("OPEN EXPIRES") : d->openExpiresAt);
    }
    return s + "\n";
  };
  out << line("USER ID", "EMAIL", "USERNAME", "DISPLAY NAME", "STATE", nullptr, true);
  VELMORA_TRY(wrote(out, "failed to write user table header"));
  for (const auto& u : page.users()) {
    userEnrollmentDisplay d = userEnrollmentSummaryColumns(u);
    // Values are cut first and escaped second, so a cut cannot split an escape sequence. The
    // limits 36, 24 and 30 repeat the column widths used in line and must change with them.
    out << line(base::formatUUID(u.user_id()), base::EscapeControls(base::truncateMaybe(u.email(), 36, noTruncate)),
                base::EscapeControls(base::truncateMaybe(u.username(), 24, noTruncate)),
                base::EscapeControls(base::truncateMaybe(u.display_name(), 30, noTruncate)), userState(u), &d,
                false);
  }
  return wrote(out, "failed to write user table row");
}

// Prints the command line for the next page with the filters of this one, so the new token is used
// with the same query. The old token is not repeated.
Status writeUserContinuation(std::ostream& out, const std::string& token, const std::string& format,
                             const PrincipalOptions& o) {
  std::string text = "\nNext page:\n  velmora user list --next-token " +
                     base::ShellHintValue(token, base::HintQuote::kDouble);
  if (o.include_deleted) text += " --include-deleted";
  if (o.include_enrollment_summary) text += " --include-enrollment-summary";
  // Sorting a copy makes the hint independent of the typing order: "-l b=2 -l a=1" yields the
  // label a=1 before b=2.
  std::vector<std::string> labels = o.labels;
  std::sort(labels.begin(), labels.end());
  for (const auto& l : labels)
    text += " --label " + base::ShellHintValue(l, base::HintQuote::kDouble);
  if (o.max_results_set) text += fmt::format(" --max-results {}", o.max_results);
  if (o.no_truncate) text += " --no-trunc";
  // --quiet takes the place of a format name. "--format quiet" without that flag is written out as
  // a format. Table is left out, and json does not get here because runListUsers returns before
  // the hint.
  if (o.quiet) {
    text += " --quiet";
  } else if (format != "table") {
    text += " --format " + format;
  }
  out << text << "\n";
  return wrote(out, "failed to write user continuation");
}

// Takes the options by value because it fills in the "set" fields from cmd.Changed, while the
// handler receives them as const. writeUserContinuation reads max_results_set from this copy
// later.
Status runListUsers(Command& cmd, PrincipalOptions o) {
  o.include_enrollment_set = cmd.Changed("include-enrollment-summary");
  o.max_results_set = cmd.Changed("max-results");
  o.next_token_set = cmd.Changed("next-token");
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::ListUsersRequest req;
  req.set_include_deleted(o.include_deleted);
  for (const auto& [k, v] : *labels) (*req.mutable_label_selectors())[k] = v;
  // Page size, token and summary are set only if their flag was given; an absent flag leaves the
  // field untouched in the request.
  if (o.max_results_set) req.set_max_results(o.max_results);
  if (o.next_token_set) req.set_next_token(o.next_token);
  if (o.include_enrollment_set) req.set_include_enrollment_summary(o.include_enrollment_summary);
  // Settled before the call, so a bad --format costs no request.
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto page = shared::Call(
      cmd, PrincipalCall({.Operation = "list users", .Resource = "user", .MaxRateLimitRetries = 1}),
      userClient, &api::UserServiceClient::ListUsers, req);
  if (!page) return std::unexpected(page.error());
  const v1::ListUsersResponse& p = **page;
  std::ostream& out = cmd.Out();
  // Follows the flag's value, not its presence: with --include-enrollment-summary=false the field
  // is sent, yet no extra columns are shown.
  const bool summary = o.include_enrollment_summary;
  // The whole page message is printed, next token included, and the function returns here. A hint
  // after it would break the JSON document for a parser.
  if (*format == "json") {
    auto json = api::formatProtoMessageAsJSON(p);
    if (!json) return WrapErr("failed to format user page as JSON", json.error());
    out << *json << "\n";
    return wrote(out, "failed to write user page JSON");
  }
  if (*format == "quiet") {
    for (const auto& u : p.users()) out << base::formatUUID(u.user_id()) << "\n";
    VELMORA_TRY(wrote(out, "failed to write user UUID"));
  } else if (*format == "compact") {
    for (const auto& u : p.users()) {
      std::string row = compactUser(u);
      if (summary) {
        // The same values as the table's extra columns, so a compact row has 4 columns, or 7 with
        // the summary.
        auto d = userEnrollmentSummaryColumns(u);
        row += "\t" + d.eligibility + "\t" + d.openStatus + "\t" + d.openExpiresAt;
      }
      out << row << "\n";
    }
    VELMORA_TRY(wrote(out, "failed to write compact user row"));
  } else {
    VELMORA_TRY(writeUserTable(out, p, o.no_truncate, summary));
  }
  // An empty token means there is no further page. The stream for the hint is chosen from the
  // format by the shared helper, so it need not be the one the rows went to.
  if (!p.next_token().empty()) {
    return writeUserContinuation(shared::lifecycleContinuationWriter(cmd, *format), p.next_token(),
                                 *format, o);
  }
  return Ok();
}

// Only fields whose flag was given go into the request. An empty --username therefore sends an
// empty name, which the help describes as clearing it, while leaving the flag out leaves the
// username unset in the request.
Status runUpdateUser(Command& cmd, const std::string& id, const PrincipalOptions& o) {
  v1::UpdateUserRequest req;
  auto bytes = RequiredUUID(id, "user");
  if (!bytes) return std::unexpected(bytes.error());
  req.set_user_id(*bytes);
  if (cmd.Changed("email")) req.set_email(o.email);
  if (cmd.Changed("username")) req.set_username(o.username);
  if (cmd.Changed("display-name")) req.set_display_name(o.describe.display_name);
  // SetLabelChange writes the label part straight into req. Its failure is already a Status and is
  // returned as it is, without unwrapping an error as for the Results around it.
  if (auto st = SetLabelChange(cmd, o, req); !st) return st;
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto user = shared::Call(
      cmd, PrincipalCall({.Operation = "update user", .Resource = "user", .ResourceID = id}),
      userClient, &api::UserServiceClient::UpdateUser, req);
  if (!user) return std::unexpected(user.error());
  return renderUser(cmd, **user, *format);
}

// Supplies what is specific to users: the texts, the request's ID field and the client method. For
// ID X the confirmation reads "Deleted user X"; quiet output has its own failure text.
Status runDeleteUser(Command& cmd, const std::string& id, bool quiet) {
  return shared::RunDeleteByID(
      cmd, id,
      {.invalid_id = "invalid user ID",
       .options =
           [](const std::string& arg) {
             return net::Options{.Operation = "delete user", .Resource = "user", .ResourceID = arg};
           },
       .call = {.order = shared::CallOrder::kKeyFirst}},
      userClient, shared::RequestWithID(&v1::DeleteUserRequest::mutable_user_id),
      &api::UserServiceClient::DeleteUser,
      shared::DeletedText{.message = "Deleted user {}\n",
                          .write_failed = "failed to write deleted user confirmation",
                          .quiet = quiet,
                          .quiet_write_failed = "failed to write deleted user UUID"});
}

// ---- enrollments ---------------------------------------------------------------

struct enrollmentCreateOptions {
  // Empty means no ID was given; runCreateEnrollment then leaves the enrollment ID out of the
  // request.
  std::string id;
  // Sent with each create request, whether true or false. Per the command's help, true revokes a
  // still-open credential and replaces it.
  bool rotateExisting = false;
  std::string format = "table";
  bool quiet = false;
};
struct enrollmentListOptions {
  // This and nextToken count only if their flags were given: runListEnrollments asks cmd.Changed
  // and does not judge by the 0 or the empty string.
  int32_t maxResults = 0;
  std::string nextToken;
  std::string format = "table";
  bool quiet = false;
  bool noTruncate = false;
};

// Renders one enrollment for create, get and the compact and quiet lists. Each branch ends its own
// line and checks its own write, so the list can call it once per entry. The pointer lets a
// missing enrollment be an error.
Status renderUserEnrollment(std::ostream& out, const v1::UserEnrollment* e,
                            const std::string& format) {
  if (e == nullptr) return Fail("enrollment metadata is missing");
  // Passes a null pointer for an absent time. The protobuf getter alone would return a default
  // timestamp, which reads as the start of 1970.
  auto time = [](bool has, const google::protobuf::Timestamp& t) {
    return base::formatTimestamp(has ? &t : nullptr);
  };
  if (format == "quiet") {
    out << base::formatUUID(e->enrollment_id()) << "\n";
    return wrote(out, "failed to write enrollment UUID");
  }
  if (format == "compact") {
    out << fmt::format("{}\t{}\t{}\t{}\t{}\n", base::formatUUID(e->enrollment_id()),
                       base::formatUUID(e->user_id()), enrollmentStatusName(e->status()),
                       base::EscapeControls(e->credential_prefix()),
                       time(e->has_expires_at(), e->expires_at()));
    return wrote(out, "failed to write compact enrollment");
  }
  if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(*e);
    if (!json) return WrapErr("failed to format enrollment as JSON", json.error());
    out << *json << "\n";
    return wrote(out, "failed to write enrollment JSON");
  }
  // Unlike renderUser, which falls through to JSON, this refuses an unknown name; only table goes
  // on from here.
  if (format != "table") {
    return Failf("unsupported enrollment output format {}", base::Quote(format));
  }
  // An unset consumed key or revoker becomes an empty string, which the loop below takes as a sign
  // to leave the row out.
  const std::pair<const char*, std::string> rows[] = {
      {"Enrollment ID", base::formatUUID(e->enrollment_id())},
      {"User ID", base::formatUUID(e->user_id())},
      {"Credential Prefix", base::EscapeControls(e->credential_prefix())},
      {"Status", enrollmentStatusName(e->status())},
      {"Expires At", time(e->has_expires_at(), e->expires_at())},
      {"Consumed API Key",
       e->has_consumed_api_key_id() ? base::formatUUID(e->consumed_api_key_id()) : ""},
      {"Created At", time(e->has_created_at(), e->created_at())},
      {"Consumed At", time(e->has_consumed_at(), e->consumed_at())},
      {"Revoked At", time(e->has_revoked_at(), e->revoked_at())},
      {"Created By", base::formatUUID(e->created_by_id())},
      {"Revoked By", e->has_revoked_by_id() ? base::formatUUID(e->revoked_by_id()) : ""},
  };
  for (const auto& [label, value] : rows) {
    if (value.empty()) continue;
    // The width of 19 holds the longest label with its colon, "Credential Prefix:", at 18
    // characters. Values are limited to 80.
    out << PadColumn(std::string(label) + ":", 19) << " " << base::truncateString(value, 80)
        << "\n";
  }
  return wrote(out, "failed to write enrollment metadata");
}

// All input, the format included, is checked before the call, because the reply holds a credential
// that is disclosed once. An error found only afterwards would lose it.
Status runCreateEnrollment(Command& cmd, const std::string& userID,
                           const enrollmentCreateOptions& o) {
  v1::CreateUserEnrollmentRequest req;
  auto user = RequiredUUID(userID, "user");
  if (!user) return std::unexpected(user.error());
  req.set_user_id(*user);
  req.set_rotate_existing(o.rotateExisting);
  auto id = base::parseOptionalID(o.id, "enrollment");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_enrollment_id(**id);
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  // The resource ID is the enrollment's --id, so it is empty when the user gave none.
  net::Options opts{
      .Operation = "create user enrollment", .Resource = "user enrollment", .ResourceID = o.id};
  // The resource of this call is the enrollment, but status 5 is to be reported as a missing user,
  // so its text is replaced by one with the user's ID. The lambda is stored in the options and
  // copies userID.
  opts.Messages[5] = [userID](const net::RPCStatus&) {
    return fmt::format("user not found: {}", userID);
  };
  auto resp = shared::Call(cmd, PrincipalCall(opts), userClient,
                           &api::UserServiceClient::CreateUserEnrollment, req);
  if (!resp) return std::unexpected(resp.error());
  const auto& r = **resp;
  // The enrollment and the token are both needed: without the token the user could not enroll, so
  // a partial reply is a failure and nothing is printed.
  if (!r.has_enrollment() || r.enrollment_token().empty()) {
    return Fail("create user enrollment response omitted its enrollment or credential");
  }
  std::ostream& out = cmd.Out();
  if (*format == "json") {
    auto json = api::formatProtoMessageAsJSON(r);
    if (!json) {
      return WrapErr("failed to format enrollment creation response as JSON", json.error());
    }
    out << *json << "\n";
    VELMORA_TRY(wrote(out, "failed to write enrollment creation response"));
  } else if (*format == "quiet") {
    // Quiet means the credential here, not the enrollment's UUID as in get and list, so a script
    // can capture it directly.
    out << base::EscapeControls(r.enrollment_token()) << "\n";
    VELMORA_TRY(wrote(out, "failed to write enrollment credential"));
  } else if (*format == "compact") {
    out << fmt::format("{}\t{}\t{}\n", base::formatUUID(r.enrollment().enrollment_id()),
                       enrollmentStatusName(r.enrollment().status()),
                       base::EscapeControls(r.enrollment_token()));
    VELMORA_TRY(wrote(out, "failed to write compact enrollment creation response"));
  } else {
    // The metadata comes first and the token after it, since renderUserEnrollment sees only the
    // enrollment and not the reply around it.
    VELMORA_TRY(renderUserEnrollment(out, &r.enrollment(), "table"));
    out << "\nEnrollment Token: " << base::EscapeControls(r.enrollment_token()) << "\n";
    VELMORA_TRY(wrote(out, "failed to write enrollment credential"));
  }
  // Reached in every format once the credential has been written. On stderr it does not mix with a
  // captured credential.
  cmd.Err() << "IMPORTANT: Save the enrollment credential. It will not be shown again.\n";
  return wrote(cmd.Err(), "failed to write enrollment credential warning");
}

// Shared by get and revoke. The user is checked before the enrollment, and the pair holds the
// parsed IDs in that order: first is the user, second the enrollment.
Result<std::pair<std::string, std::string>> parseEnrollmentIdentifiers(
    std::string_view userID, std::string_view enrollmentID) {
  auto user = RequiredUUID(userID, "user");
  if (!user) return std::unexpected(user.error());
  auto enrollment = RequiredUUID(enrollmentID, "enrollment");
  if (!enrollment) return std::unexpected(enrollment.error());
  return std::make_pair(*user, *enrollment);
}

// Reads args[0] and args[1] without a test, relying on the command's ExactArgs(2). Its format
// names come from kEnrollmentFormat, the set with which the flag was registered.
Status runGetEnrollment(Command& cmd, const Args& args, const std::string& formatFlag) {
  auto ids = parseEnrollmentIdentifiers(args[0], args[1]);
  if (!ids) return std::unexpected(ids.error());
  v1::GetUserEnrollmentRequest req;
  req.set_user_id(ids->first);
  req.set_enrollment_id(ids->second);
  auto format = shared::CheckFormat(kEnrollmentFormat, formatFlag);
  if (!format) return std::unexpected(format.error());
  auto resp = shared::Call(cmd,
                           PrincipalCall({.Operation = "get user enrollment",
                                          .Resource = "user enrollment",
                                          .ResourceID = args[1]}),
                           userClient, &api::UserServiceClient::GetUserEnrollment, req);
  if (!resp) return std::unexpected(resp.error());
  // Presence is tested because the getter would otherwise hand out an empty enrollment, and a
  // blank record would be printed as a success.
  if (!(*resp)->has_enrollment()) {
    return Fail(shared::EmptyReply("get user enrollment"));
  }
  return renderUserEnrollment(cmd.Out(), &(*resp)->enrollment(), *format);
}

// Lists one user's enrollments, one page per call. Table rows are laid out here, compact and quiet
// lines come from renderUserEnrollment, and the continuation hint follows if the reply holds a
// token.
Status runListEnrollments(Command& cmd, const std::string& userID, const enrollmentListOptions& o) {
  const bool maxSet = cmd.Changed("max-results");
  const bool tokenSet = cmd.Changed("next-token");
  auto user = RequiredUUID(userID, "user");
  if (!user) return std::unexpected(user.error());
  v1::ListUserEnrollmentsRequest req;
  req.set_user_id(*user);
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
  // As in the user list, the JSON page carries its next token itself, so no hint follows.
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
      // The prefix and the two times are cut to their column widths of 12 and 24 below. The status
      // is not cut, so a name longer than 10 characters would widen its row.
      auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                     std::string_view e) {
        return PadColumn(a, 36) + " " + PadColumn(b, 12) + " " + PadColumn(c, 10) + " " +
               PadColumn(d, 24) + " " + PadColumn(e, 24) + "\n";
      };
      out << line("ENROLLMENT ID", "PREFIX", "STATUS", "CREATED", "EXPIRES");
      for (const auto& e : page.enrollments()) {
        out << line(base::formatUUID(e.enrollment_id()),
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
    // One check covers the sentence for an empty page as well as the header and all rows.
    VELMORA_TRY(wrote(out, "failed to write enrollment table row"));
  } else {
    // Compact and quiet are left here. They print one line per enrollment and nothing for an empty
    // page; the first failed write ends the loop.
    for (const auto& e : page.enrollments()) VELMORA_TRY(renderUserEnrollment(out, &e, *format));
  }
  if (page.next_token().empty()) return Ok();
  // The user ID is a positional argument of this command, so it has to be repeated in the hint
  // along with the flags.
  std::string text = "\nNext page:\n  velmora user enrollment list " +
                     base::ShellHintValue(userID) + " --next-token " +
                     base::ShellHintValue(page.next_token(), base::HintQuote::kDouble);
  if (maxSet) text += fmt::format(" --max-results {}", o.maxResults);
  if (o.noTruncate) text += " --no-trunc";
  // --quiet replaces the format name, and table needs no mention because it is the default.
  if (o.quiet) {
    text += " --quiet";
  } else if (*format != "table") {
    text += " --format " + *format;
  }
  // Chosen from the format, so the check after the hint must test this stream and not out.
  std::ostream& hint = shared::lifecycleContinuationWriter(cmd, *format);
  hint << text << "\n";
  return wrote(hint, "failed to write enrollment continuation");
}

// The reply's enrollment is only tested for presence. The printed ID is the argument as the user
// typed it, with or without the surrounding sentence.
Status runRevokeEnrollment(Command& cmd, const Args& args, bool quiet) {
  auto ids = parseEnrollmentIdentifiers(args[0], args[1]);
  if (!ids) return std::unexpected(ids.error());
  v1::RevokeUserEnrollmentRequest req;
  req.set_user_id(ids->first);
  req.set_enrollment_id(ids->second);
  auto resp = shared::Call(cmd,
                           PrincipalCall({.Operation = "revoke user enrollment",
                                          .Resource = "user enrollment",
                                          .ResourceID = args[1]}),
                           userClient, &api::UserServiceClient::RevokeUserEnrollment, req);
  if (!resp) return std::unexpected(resp.error());
  if (!(*resp)->has_enrollment()) {
    return Fail(shared::EmptyReply("revoke user enrollment"));
  }
  if (quiet) {
    cmd.Out() << args[1] << "\n";
  } else {
    cmd.Out() << fmt::format("Revoked user enrollment {}\n", args[1]);
  }
  return wrote(cmd.Out(), "failed to write enrollment revocation");
}

// ---- enroll --------------------------------------------------------------------

struct completeUserEnrollmentOptions {
  // A single dash stands for piped input and not for a credential.
  std::string token;
  std::string tokenFile;
  bool tokenPrompt = false;
  // Decides who makes the key and, with it, how runEnroll treats failures: false keeps recovery
  // state for a retry, true keeps none.
  bool serverGenerateKey = false;
  std::string format = "table";
  bool quiet = false;
};

// Reads the credential without echo and fails at once if stdin is not a terminal. The prompt goes
// to stderr, so stdout can be captured for the key.
Result<std::string> promptForEnrollmentCredential(Command& cmd) {
  if (!cmd.Env().stdinIsTTY()) return Fail("--token-prompt requires an interactive terminal (TTY)");
  cmd.Err() << "Enter enrollment credential: ";
  VELMORA_TRY(wrote(cmd.Err(), "failed to write enrollment prompt"));
  auto line = cmd.Env().readHiddenLine();
  // The Enter key of a hidden entry is not echoed, so the line is ended here. This comes before
  // the error check so that an error message starts on its own line too.
  cmd.Err() << "\n";
  if (!line) return WrapErr("failed to read enrollment credential", line.error());
  VELMORA_TRY(wrote(cmd.Err(), "failed to finish enrollment prompt"));
  std::string v = *line;
  // Strips one line end, newline first: "abc\r\n" loses both characters. In the opposite order the
  // carriage return would stay. Other blanks are kept, unlike with --token.
  if (v.ends_with('\n')) v.pop_back();
  if (v.ends_with('\r')) v.pop_back();
  if (v.empty()) return Fail("enrollment credential is empty");
  return v;
}

// Finds the single credential source. --token and --token-file come first; without --token-prompt
// the environment variable follows, then piped stdin; the hidden prompt is last.
Result<std::string> resolveEnrollmentCredential(Command& cmd,
                                                const completeUserEnrollmentOptions& o) {
  const bool tokenSet = cmd.Changed("token");
  const bool fileSet = cmd.Changed("token-file");
  // Trimmed before it is counted, so a variable that holds only blanks counts as unset.
  const std::string env(base::TrimSpace(cmd.Env().lookupEnv(kEnrollmentTokenEnv)));
  // --token and --token-file count when given, even if empty, so that they reach their own error
  // texts below. --token-prompt counts by its value. For example, --token-file with the variable
  // set gives 2 and fails, while no source gives 0 and goes on to stdin or the prompt.
  const int sources =
      (tokenSet ? 1 : 0) + (fileSet ? 1 : 0) + (o.tokenPrompt ? 1 : 0) + (env.empty() ? 0 : 1);
  if (sources > 1) {
    // The note appears only when the variable is set, because an export made earlier is easily
    // overlooked as the second source.
    return Failf(
        "provide only one enrollment credential source: --token, --token-file, --token-prompt, "
        "or {}{}",
        kEnrollmentTokenEnv,
        env.empty() ? "" : fmt::format(" (note: {} is currently set)", kEnrollmentTokenEnv));
  }
  if (tokenSet) {
    // The dash brings no exposure warning, since the credential is not on the command line. On a
    // terminal it is refused, because an ordinary read would show what is typed.
    if (o.token == "-") {
      if (cmd.Env().stdinIsTTY()) {
        return Fail("--token - requires piped input; use --token-prompt for hidden entry");
      }
      return shared::readCredentialFromReader(*base::stdinReader, shared::maxCredentialSize);
    }
    if (base::TrimSpace(o.token).empty()) return Fail("--token requires a non-empty value");
    cmd.Err() << "Warning: --token may expose the enrollment credential in shell history and "
                 "process listings.\n";
    VELMORA_TRY(wrote(cmd.Err(), "failed to write enrollment credential warning"));
    return std::string(base::TrimSpace(o.token));
  }
  if (fileSet) {
    if (base::TrimSpace(o.tokenFile).empty()) return Fail("--token-file requires a path");
    return shared::readCredentialFromFile(cmd.Env(), o.tokenFile);
  }
  if (!o.tokenPrompt) {
    // The variable is taken before stdin is considered, so piped input stays unread when both are
    // present.
    if (!env.empty()) return env;
    if (!cmd.Env().stdinIsTTY()) {
      return shared::readCredentialFromReader(*base::stdinReader, shared::maxCredentialSize);
    }
  }
  // Reached with --token-prompt, or without any source on a terminal. In the first case stdin may
  // still be piped, which the prompt function tests itself.
  return promptForEnrollmentCredential(cmd);
}

// Tells whether the server may have carried out the request although the call failed. A deadline,
// for instance, says nothing about what happened on the server; codes outside the list count as a
// refusal. runEnroll asks this only for server-generated keys, because with a local key it advises
// a retry after any call error.
bool indeterminateStatus(const Error& err) {
  const auto* st = err.As<net::RPCStatus>();
  if (st == nullptr) return true;  // no status: unknown
  switch (st->code) {
    case 1:   // CANCELLED
    case 2:   // UNKNOWN
    case 4:   // DEADLINE_EXCEEDED
    case 13:  // INTERNAL
    case 14:  // UNAVAILABLE
    case 15:  // DATA_LOSS
      return true;
    default:
      return false;
  }
}

// The key comes as its own argument because a reply to a locally generated key does not contain
// it. Metadata and key are both required, and that is tested before anything is printed.
Status renderCompletedUserEnrollment(Command& cmd, const v1::CompleteUserEnrollmentResponse& r,
                                     const std::string& raw, const std::string& format) {
  if (!r.has_api_key() || raw.empty()) {
    return Fail("complete user enrollment response omitted API-key metadata");
  }
  std::ostream& out = cmd.Out();
  const std::string id = base::formatUUID(r.api_key().api_key_id());
  if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(r);
    if (!json)
      return WrapErr("failed to format enrollment completion response as JSON", json.error());
    // The last argument turns exceptions off, so malformed text yields a discarded value, which is
    // tested next. The reply is parsed again only to put the raw key into it.
    auto doc = nlohmann::json::parse(*json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return WrapErr("failed to compose enrollment completion JSON", Error("not an object"));
    }
    // Assigned by name, so a rawApiKey member that is already there is replaced and not doubled.
    doc["rawApiKey"] = raw;
    std::string text;
    // dump throws if a string is not valid UTF-8. Caught here, it becomes an ordinary error, and
    // nothing has been printed yet.
    try {
      text = doc.dump(2);
    } catch (const std::exception& e) {
      return WrapErr("failed to compose enrollment completion JSON", Error(e.what()));
    }
    out << text << "\n";
    VELMORA_TRY(wrote(out, "failed to write enrollment completion JSON"));
  } else if (format == "quiet") {
    out << raw << "\n";
    VELMORA_TRY(wrote(out, "failed to write initial API key"));
  } else if (format == "compact") {
    // The last column is already_completed itself, so true marks an exact retry. The table's first
    // line prints the opposite value.
    out << fmt::format("{}\t{}\t{}\n", id, raw, r.already_completed());
    VELMORA_TRY(wrote(out, "failed to write compact enrollment completion"));
  } else if (format == "table") {
    out << fmt::format(
        "Enrollment Completed: {}\nAPI Key ID:          {}\nKey Prefix:          {}\n"
        "Raw API Key:         {}\n",
        !r.already_completed(), id, base::EscapeControls(r.api_key().key_prefix()), raw);
    VELMORA_TRY(wrote(out, "failed to write enrollment completion response"));
    // A first completion prints four lines; a retry adds this fifth one.
    if (r.already_completed()) {
      out << "Exact Retry:          true\n";
      VELMORA_TRY(wrote(out, "failed to write enrollment retry classification"));
    }
  } else {
    return Failf("unsupported enrollment output format {}", base::Quote(format));
  }
  // Follows the output in every format. It goes to stderr, so with --quiet stdout holds the key
  // alone.
  cmd.Err() << "IMPORTANT: Save the raw API key. It will not be shown by the server again.\n";
  return wrote(cmd.Err(), "failed to write initial API-key warning");
}

// Exchanges the credential for an API key. With a local key the order is: load or create the
// state, send, check the reply, print, remove the state. A failure before the last step leaves the
// file in place, so running the command again sends the same key. With a server-generated key
// nothing is stored, and a lost reply loses the key.
Status runEnroll(Command& cmd, const completeUserEnrollmentOptions& o) {
  // Comes before the credential is read, so a bad format neither prompts the user nor uses up
  // piped input.
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto credential = resolveEnrollmentCredential(cmd, o);
  if (!credential) return std::unexpected(credential.error());

  v1::CompleteUserEnrollmentRequest req;
  req.set_enrollment_token(*credential);
  std::string path;
  std::string localRaw;
  if (!o.serverGenerateKey) {
    // The state is looked up with the credential and holds the key ID and raw key of an earlier
    // attempt or new ones. It has to exist before the call: if the reply were lost after the
    // server had committed, the key would otherwise be gone.
    auto loaded = loadOrCreateEnrollmentCompletionState(cmd.Env(), *credential);
    if (!loaded) return std::unexpected(loaded.error());
    path = loaded->path;
    auto id = base::uuidStringToBytes(loaded->state.APIKeyID);
    if (!id) return WrapErr("invalid API-key UUID in enrollment recovery state", id.error());
    req.set_api_key_id(*id);
    req.set_raw_api_key(loaded->state.RawAPIKey);
    // Kept apart because the server is not expected to send a client-generated key back; this copy
    // is the one that gets printed.
    localRaw = loaded->state.RawAPIKey;
  } else {
    // This path stores no state, so the user is told of the risk before the request goes out.
    cmd.Err() << "WARNING: Server-generated raw API-key delivery is one-time. If the response is "
                 "lost after completion commits, the raw key cannot be recovered by retrying.\n";
    VELMORA_TRY(wrote(cmd.Err(), "failed to write server-generated API-key warning"));
  }
  const bool local = !o.serverGenerateKey;
  // Adds the advice to retry and the state file's path, and keeps the original error as the cause.
  // It only makes sense with a local key, since path is empty otherwise.
  auto retained = [&](const Error& e) {
    return Error::WithCause(
        fmt::format("{}; retry the same command\u2014the exact API-key tuple is retained in {}",
                    e.message(), path),
        e);
  };
  // The counterpart for a server-generated key. It gives no advice to retry, because a repeat
  // could not bring the key back.
  auto indeterminate = [](const Error& e) {
    return Error::WithCause(
        fmt::format("{}; completion may have committed, and no key recovery is possible because "
                    "server-generated raw API keys are delivered only once",
                    e.message()),
        e);
  };
  // Meant for problems with the reply itself. Errors of the call are sorted separately below,
  // since not every one of them leaves the outcome open.
  auto wrapFailure = [&](const Error& e) { return local ? retained(e) : indeterminate(e); };

  // The arguments have been accepted by now, so usage text after a later failure would only bury
  // the error.
  cmd.SilenceUsage();
  auto client_made = userClient(cmd);
  // No completion request has been sent at this point, so the error goes out without either note.
  // A state file that was created stays for the next run.
  if (!client_made) return std::unexpected(client_made.error());
  auto client = std::move(*client_made);
  net::Options opts{.Operation = "complete user enrollment", .Resource = "user enrollment"};
  // Goes through net::Invoke directly, without the PrincipalCall used by the other handlers; the
  // help describes this command as working without an existing API key.
  auto resp = net::Invoke(
      shared::commandContext(cmd),
      [&](const net::Context& c) { return client->CompleteUserEnrollment(c, req); }, opts);
  // With a local key any failure gets the advice to retry. With a server-generated key only an
  // indeterminate one is marked as possibly committed, and a plain refusal is returned unchanged.
  if (!resp) {
    if (local) return Fail(retained(resp.error()));
    if (indeterminateStatus(resp.error())) return Fail(indeterminate(resp.error()));
    return std::unexpected(resp.error());
  }
  // A call can succeed and still bring no message, so the pointer is tested before it is
  // dereferenced below.
  if (*resp == nullptr) {
    return Fail(wrapFailure(Error("complete user enrollment returned an empty response")));
  }
  const auto& r = **resp;
  std::string shown;
  {
    // Holds the first rule that the reply breaks; if it stays empty, shown holds the key to print.
    // The two modes want opposite replies: with a server-generated key raw_api_key must be
    // present, with a local key it must be absent.
    std::string problem;
    if (!r.has_api_key()) {
      problem = "complete user enrollment response omitted API-key metadata";
    } else if (!local) {
      if (r.already_completed()) {
        // In this mode the request carried neither a key ID nor a key, so there is nothing that an
        // exact retry could have matched.
        problem = "complete user enrollment reported an exact retry for a server-generated request";
      } else if (!r.has_raw_api_key()) {
        problem =
            "complete user enrollment response omitted the one-time server-generated raw API key";
      } else if (!r.raw_api_key().starts_with("vx_")) {
        // A server-generated key is tested by its prefix only, whereas a local key has to pass
        // isCanonicalRawAPIKey.
        problem =
            "complete user enrollment response contained an invalid server-generated raw API key";
      } else {
        shown = r.raw_api_key();
      }
    } else if (r.has_raw_api_key()) {
      problem =
          "complete user enrollment response unexpectedly echoed a client-generated raw API key";
    } else if (!isCanonicalRawAPIKey(localRaw)) {
      problem = "enrollment recovery state has a noncanonical raw API key";
    } else {
      shown = localRaw;
    }
    if (!problem.empty()) return Fail(wrapFailure(Error(problem)));
  }
  // Printing counts as part of the exchange. If it fails with a local key, the state is still
  // there and the next run can show the key; with a server-generated key the error has to say that
  // it is gone.
  if (auto st = renderCompletedUserEnrollment(cmd, r, shown, *format); !st) {
    if (local) return Fail(retained(st.error()));
    return Fail(Error::WithCause(
        st.error().message() +
            "; the server-generated raw API key cannot be recovered or redisclosed",
        st.error()));
  }
  if (local) {
    // The last step on purpose: removed any earlier, the file could not help after a failed write.
    // If the removal fails, the command fails although the enrollment succeeded, because the file
    // still holds the raw key.
    if (auto st = removeEnrollmentCompletionState(path); !st) {
      return WrapErr("enrollment completed, but its sensitive recovery state could not be removed",
                     st.error());
    }
  }
  return Ok();
}

}  // namespace

// Works from plain values, with usernameSet and displayNameSet in place of cmd.Changed, and can be
// linked from other source files. Labels are checked before the ID, and the first error ends it.
// The email is set unconditionally because create requires that flag.
Result<v1::CreateUserRequest> buildCreateUserRequest(std::string_view id, std::string_view email,
                                                     std::string_view username, bool usernameSet,
                                                     std::string_view displayName,
                                                     bool displayNameSet,
                                                     const std::vector<std::string>& labels) {
  auto parsed = base::parseLabels(labels);
  if (!parsed) return std::unexpected(parsed.error());
  v1::CreateUserRequest req;
  auto bytes = base::parseOptionalID(id, "user");
  if (!bytes) return std::unexpected(bytes.error());
  // The Result covers a malformed ID, the optional inside it an absent one. Only an ID that was
  // given goes into the request.
  if (*bytes) req.set_user_id(**bytes);
  req.set_email(std::string(email));
  for (const auto& [k, v] : *parsed) (*req.mutable_labels())[k] = v;
  if (usernameSet) req.set_username(std::string(username));
  if (displayNameSet) req.set_display_name(std::string(displayName));
  return req;
}

// ---- assembly ------------------------------------------------------------------

std::unique_ptr<Command> newUserEnrollmentCommand() {
  // Each subcommand below is built in a block of its own. Its options are kept by the command,
  // because the flags and the run lambda refer to them long after the block has ended.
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
    // Moves the pointer and not the Command itself, so the references captured above stay valid.
    group->AddCommand(std::move(create));
  }
  {
    auto get = std::make_unique<Command>(Command::Spec{
        .use = "get <user-id> <enrollment-id>",
        .short_help = "Get non-secret enrollment metadata",
        .args = cli::ExactArgs(2),
    });
    auto& format = get->Keep<std::string>();
    // Must be the same set that runGetEnrollment checks against; otherwise the help would offer
    // names that the handler refuses.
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
    // runListEnrollments looks up max-results and next-token by name through cmd.Changed, so a
    // rename must be made there too.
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
    // Revoke has no --format flag, so a single bool holds all its options.
    auto& quiet = revoke->Keep<bool>();
    revoke->Flags().BoolVar(&quiet, "quiet", "q", false, "Output only the enrollment UUID");
    revoke->MutableSpec().run = [&quiet](Command& c, const Args& a) {
      return runRevokeEnrollment(c, a, quiet);
    };
    group->AddCommand(std::move(revoke));
  }
  return group;
}

// Builds enroll as a command directly under user, not under enrollment. It takes no arguments, not
// even a user ID: the credential alone goes to the server to identify the enrollment.
std::unique_ptr<Command> newEnrollCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "enroll",
      .short_help = "Exchange an enrollment credential for your initial API key",
      .long_help =
          "Complete human enrollment without an existing Velmora API key.\n"
          "\n"
          "The credential comes from exactly one of --token, --token-file (an owner-only file),\n"
          "--token-prompt (hidden terminal entry) or VELMORA_ENROLLMENT_TOKEN; without any of\n"
          "them it is read from piped standard input, else prompted for.\n"
          "\n"
          "By default the API key is generated here and kept in an owner-only recovery file\n"
          "under the Velmora home directory until the server has confirmed the completion, so\n"
          "running the same command again after a lost reply sends the same key. With\n"
          "--server-generate-key the server generates the key instead; it is shown once and a\n"
          "lost reply cannot be recovered.",
      .example = "  velmora user enroll --token-prompt\n"
                 "  velmora user enroll --token-file ./enrollment-token\n"
                 "  VELMORA_ENROLLMENT_TOKEN=vxe_... velmora user enroll --quiet\n"
                 "  velmora user enroll --token-prompt --server-generate-key",
      .args = cli::NoArgs(),
  });
  auto& o = cmd->Keep<completeUserEnrollmentOptions>();
  auto& f = cmd->Flags();
  // resolveEnrollmentCredential asks for token and token-file by these names to tell an empty
  // value from an absent flag.
  f.StringVar(&o.token, "token", "", "",
              "Enrollment credential (use '-' for piped stdin; visible in shell history)");
  f.StringVar(&o.tokenFile, "token-file", "", "",
              "Read the enrollment credential from an owner-only file");
  f.BoolVar(&o.tokenPrompt, "token-prompt", "", false,
            "Prompt for the enrollment credential with input hidden");
  f.BoolVar(&o.serverGenerateKey, "server-generate-key", "", false,
            "Let the server generate the initial API key (one-time response; no recovery state)");
  shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only the raw API key");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runEnroll(c, o); };
  return cmd;
}

}  // namespace principal

// Hands the texts, extra flags and handlers of the five common commands to AddPrincipalCommands,
// then adds onboarding, the enrollment group and enroll. The email and username flags occur in
// three commands with two meanings: new values for create and update, selectors for get.
CommandPtr newUserCommand() {
  using cli::Command;
  using namespace principal;
  auto user = std::make_unique<Command>(Command::Spec{
      .use = "user",
      .short_help = "Manage human users",
      .long_help = "Create, inspect, list, update, and permanently soft-delete human users.\n\n"
                   "Creating a user does not issue an API key, assign a role, or enroll an "
                   "authentication method.",
  });
  // Both default to an empty string, so runGetUser goes by cmd.Changed to see which selector was
  // given.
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
                 // Listed under required below, which is why buildCreateUserRequest can set the
                 // email without a presence test.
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
                      // Works twice in runListUsers: its presence puts the field into the request,
                      // its value adds the enrollment columns to the table and compact output.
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
                        // These fill the same PrincipalOptions fields as the flags of create and
                        // get. That causes no mix-up, since each command keeps its own values.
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
