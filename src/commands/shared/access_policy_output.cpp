/*
 * Prints authorization grants and role assignments, one record or a page at a time, as JSON,
 * compact tab-separated lines or bare UUIDs, with a table for pages as well. Both kinds run
 * through the same two templates, renderRecord and pageOutput, which take the kind's error texts
 * and small functions that pick out its fields. A single record is written at once, while a page
 * yields a ListOutput of callbacks for the list runner to call later. Those callbacks refer to the
 * caller's options, which must therefore outlive the listing.
 */
#include "commands/shared/access_policy_output.h"

#include <vector>

#include <fmt/format.h>

#include "api/record_json.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/table_writer.h"
#include "velmora/v1/access_policy.pb.h"

namespace velmora::commands::shared {
namespace {

// The texts of one family of records.
struct Words {
  // The sets below are filled by position from strings of one type, so a new or moved field must
  // be changed in both of them at the same place.
  const char* empty;       // "cannot render an empty authorization grant"
  const char* emptyPage;   // "cannot render an empty authorization-grant page"
  const char* uuid;        // "failed to write authorization-grant UUID"
  const char* compact;     // "failed to write compact authorization grant"
  const char* compactRow;  // "failed to write compact authorization-grant row"
  const char* json;        // "failed to format authorization-grant JSON"
  const char* jsonWrite;   // "failed to write authorization-grant JSON"
  const char* pageJson;    // "failed to format authorization-grant page as JSON"
  const char* pageWrite;   // "failed to write authorization-grant page JSON"
};

// Being constants at namespace scope, the two sets live for the whole program, which lets
// pageOutput's callbacks hold them by reference.
constexpr Words kGrant{
    "cannot render an empty authorization grant",
    "cannot render an empty authorization-grant page",
    "failed to write authorization-grant UUID",
    "failed to write compact authorization grant",
    "failed to write compact authorization-grant row",
    "failed to format authorization-grant JSON",
    "failed to write authorization-grant JSON",
    "failed to format authorization-grant page as JSON",
    "failed to write authorization-grant page JSON",
};
constexpr Words kRole{
    "cannot render an empty role assignment",      "cannot render an empty role-assignment page",
    "failed to write role-assignment UUID",        "failed to write compact role assignment",
    "failed to write compact role-assignment row", "failed to format role-assignment JSON",
    "failed to write role-assignment JSON",        "failed to format role-assignment page as JSON",
    "failed to write role-assignment page JSON",
};

// Flushing first pushes buffered text out, so a failure such as a full disk shows up here and not
// after the command has reported success. Stream errors stick, so one check also covers the
// earlier writes to out.
Status wrote(std::ostream& out, const char* context) {
  out.flush();
  if (!out) return WrapErr(context, Error("write error"));
  return Ok();
}

// State depends only on whether a revocation time is present; its value is not compared with the
// clock.
std::string stateOf(bool revoked) { return revoked ? "REVOKED" : "ACTIVE"; }

// Null stands for a rule without a target, as with the ANY and OWN selectors. The pointer leads
// into rule and is valid only as long as rule is.
const v1::AccessPolicyTarget* targetOf(const v1::AccessPolicyRule& rule) {
  return rule.has_assigned_resource() ? &rule.assigned_resource() : nullptr;
}

// Six columns without a header and without truncation: ID, audience, operation, selector, target,
// state. A grant with no rule can still be read, because protobuf returns a default rule for the
// unset field, and its target is passed on as null.
std::string compactGrant(const v1::AuthorizationGrant& g) {
  const v1::AccessPolicyRule& rule = g.rule();
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", base::formatUUID(g.grant_id()),
                     authorizationGrantAudience(&g), accessPolicyOperationName(rule.operation()),
                     accessPolicySelectorName(rule.selector()),
                     accessPolicyTargetDescription(g.has_rule() ? targetOf(rule) : nullptr),
                     stateOf(g.has_revoked_at()));
}

// Five columns, without a selector: a role assignment holds its target directly and not through a
// rule.
std::string compactRole(const v1::RoleAssignment& r) {
  return fmt::format(
      "{}\t{}\t{}\t{}\t{}\n", base::formatUUID(r.role_assignment_id()),
      base::formatUUID(r.principal_id()), accessPolicyRoleName(r.role()),
      accessPolicyTargetDescription(r.has_assigned_resource() ? &r.assigned_resource() : nullptr),
      stateOf(r.has_revoked_at()));
}

template <typename Record, typename Compact>
Status renderRecord(cli::Command& cmd, const Record* rec, const std::string& id,
                    const std::string& format, const Words& w, Compact compact) {
  // Fails before anything is written, so an absent record leaves the output empty.
  if (rec == nullptr) return Fail(w.empty);
  std::ostream& out = cmd.Out();
  // The ID comes in separately because the two record kinds name their ID field differently.
  if (format == "quiet") {
    out << base::formatUUID(id) << "\n";
    return wrote(out, w.uuid);
  }
  if (format == "compact") {
    out << compact(*rec);
    return wrote(out, w.compact);
  }
  // Any format other than quiet and compact ends up here, so callers are expected to have checked
  // the word. The JSON is complete before the first write, and a formatting error therefore leaves
  // no partial output.
  auto json = api::formatProtoMessageAsJSON(*rec);
  if (!json) return WrapErr(w.json, json.error());
  out << *json << "\n";
  return wrote(out, w.jsonWrite);
}

// The output of one page of records of kind w.
template <typename Page, typename Items, typename IdOf, typename Compact, typename Table>
ListOutput<Page> pageOutput(const accessPolicyListOptions& o, const Words& w, Items items,
                            IdOf idOf, Compact compact, Table table) {
  // The four printers are matched by position: JSON, table, compact, quiet. o and w are captured
  // by reference, the field functions by value, since those are parameters that end with this
  // call.
  return {.formats = LifecycleFormats<Page>(
              [&w](std::ostream& out, const Page& page) {
                return PrintPageJSON(out, page, w.pageJson, w.pageWrite, false);
              },
              [&o, items, table](std::ostream& out, const Page& page) {
                return table(out, items(page), o.noTruncate);
              },
              [&w, items, compact](std::ostream& out, const Page& page) {
                // An empty page prints no lines here or in quiet form, so scripts get nothing to
                // parse; the table prints a sentence instead. The flush and check still run.
                for (const auto& rec : items(page)) out << compact(rec);
                return wrote(out, w.compactRow);
              },
              [&w, items, idOf](std::ostream& out, const Page& page) {
                for (const auto& rec : items(page)) out << base::formatUUID(idOf(rec)) << "\n";
                return wrote(out, w.uuid);
              }),
          .next_token =
              [](const Page& page) {
                // A token that is missing, empty or only whitespace means there is no further
                // page. Any other token is returned untrimmed, because it is opaque and must go
                // back exactly as received.
                return page.has_next_token() && !base::TrimSpace(page.next_token()).empty()
                           ? page.next_token()
                           : std::string();
              },
          .hint =
              [&o](const std::string& token, const std::string& format) {
                // The hint is a single part, paired with the error context for a failed write of
                // it.
                return std::vector<HintPart>{{accessPolicyContinuation(token, o, format),
                                              "failed to write access-policy continuation"}};
              },
          .system_reason = false};
}

}  // namespace

std::string authorizationGrantAudience(const v1::AuthorizationGrant* grant) {
  // A missing grant, a missing audience and an audience with no case selected all give the same
  // word, so a table row or compact line always has something in this column.
  if (grant == nullptr || !grant->has_audience()) return "UNSPECIFIED";
  switch (grant->audience().audience_case()) {
    case v1::GrantAudience::kAllAuthenticated:
      return "ALL_AUTHENTICATED";
    case v1::GrantAudience::kPrincipalId:
      return base::formatUUID(grant->audience().principal_id());
    default:
      return "UNSPECIFIED";
  }
}

Status renderAuthorizationGrant(cli::Command& cmd, const v1::AuthorizationGrant* grant,
                                const std::string& format) {
  // The null test only keeps grant_id from being read through a null pointer; the error itself
  // comes from renderRecord.
  return renderRecord(cmd, grant, grant != nullptr ? grant->grant_id() : "", format, kGrant,
                      compactGrant);
}

Status renderRoleAssignment(cli::Command& cmd, const v1::RoleAssignment* assignment,
                            const std::string& format) {
  return renderRecord(cmd, assignment,
                      assignment != nullptr ? assignment->role_assignment_id() : "", format, kRole,
                      compactRole);
}

ListOutput<v1::ListAuthorizationGrantsResponse> authorizationGrantListOutput(
    const authorizationGrantListOptions& o) {
  // The first lambda needs its `const auto&` return type: with plain deduction it would copy the
  // whole repeated field on each call.
  return pageOutput<v1::ListAuthorizationGrantsResponse>(
      o, kGrant,
      [](const v1::ListAuthorizationGrantsResponse& p) -> const auto& { return p.grants(); },
      [](const v1::AuthorizationGrant& g) { return g.grant_id(); }, compactGrant,
      writeAuthorizationGrantTable);
}

ListOutput<v1::ListRoleAssignmentsResponse> roleAssignmentListOutput(
    const roleAssignmentListOptions& o) {
  // Differs from the grant version only in its error texts, the repeated field, the ID field and
  // the row writers.
  return pageOutput<v1::ListRoleAssignmentsResponse>(
      o, kRole,
      [](const v1::ListRoleAssignmentsResponse& p) -> const auto& { return p.role_assignments(); },
      [](const v1::RoleAssignment& r) { return r.role_assignment_id(); }, compactRole,
      writeRoleAssignmentTable);
}

Status writeAuthorizationGrantTable(
    std::ostream& out, const google::protobuf::RepeatedPtrField<v1::AuthorizationGrant>& grants,
    bool noTruncate) {
  // An empty page gets a sentence instead of a header with no rows, and returns before a table is
  // started.
  if (grants.empty()) {
    out << "No authorization grants found.\n";
    return wrote(out, "failed to write empty authorization-grant page");
  }
  TableWriter tw(out);
  tw.Write("GRANT ID\tAUDIENCE\tOPERATION\tSELECTOR\tRESOURCE\tSTATE\tCREATED\n");
  for (const auto& g : grants) {
    const v1::AccessPolicyRule& rule = g.rule();
    // Audience and operation are limited to 36 and the resource to 48 unless noTruncate is set.
    // IDs are not shortened, so they can be copied into get or revoke. A missing creation time is
    // passed on as null.
    tw.Write(fmt::format(
        "{}\t{}\t{}\t{}\t{}\t{}\t{}\n", base::formatUUID(g.grant_id()),
        base::truncateMaybe(authorizationGrantAudience(&g), 36, noTruncate),
        base::truncateMaybe(accessPolicyOperationName(rule.operation()), 36, noTruncate),
        accessPolicySelectorName(rule.selector()),
        base::truncateMaybe(accessPolicyTargetDescription(g.has_rule() ? targetOf(rule) : nullptr),
                            48, noTruncate),
        stateOf(g.has_revoked_at()),
        base::formatTimestamp(g.has_created_at() ? &g.created_at() : nullptr)));
  }
  // The writes above are not checked one by one; the flush is where a failure of the table is
  // reported.
  if (auto st = tw.Flush(); !st)
    return WrapErr("failed to flush authorization-grant table", st.error());
  return Ok();
}

Status writeRoleAssignmentTable(std::ostream& out,
                                const google::protobuf::RepeatedPtrField<v1::RoleAssignment>& roles,
                                bool noTruncate) {
  if (roles.empty()) {
    out << "No role assignments found.\n";
    return wrote(out, "failed to write empty role-assignment page");
  }
  TableWriter tw(out);
  tw.Write("ROLE ASSIGNMENT ID\tPRINCIPAL ID\tROLE\tRESOURCE\tSTATE\tASSIGNED\n");
  for (const auto& r : roles) {
    // Only the role, limited to 28, and the resource, limited to 48, can be shortened here.
    tw.Write(fmt::format(
        "{}\t{}\t{}\t{}\t{}\t{}\n", base::formatUUID(r.role_assignment_id()),
        base::formatUUID(r.principal_id()),
        base::truncateMaybe(accessPolicyRoleName(r.role()), 28, noTruncate),
        base::truncateMaybe(accessPolicyTargetDescription(
                                r.has_assigned_resource() ? &r.assigned_resource() : nullptr),
                            48, noTruncate),
        stateOf(r.has_revoked_at()),
        base::formatTimestamp(r.has_assigned_at() ? &r.assigned_at() : nullptr)));
  }
  if (auto st = tw.Flush(); !st)
    return WrapErr("failed to flush role-assignment table", st.error());
  return Ok();
}

std::string accessPolicyContinuation(const std::string& token, const accessPolicyListOptions& o,
                                     const std::string& format) {
  // Builds a command the user can paste to get the next page. For a canonical grant list of a
  // SPACE with --include-revoked and --max-results 20, the head `velmora access-policy grant list`
  // is followed by --resource-kind, --resource-id, --include-revoked, --max-results 20 and
  // --next-token, in that order. Dropping a filter would make the next page answer a different
  // query.
  std::string text = "\nNext page:\n  " + o.continuationUse;
  if (o.continuationTargetFlags) {
    text += " --resource-kind " + base::ShellHintValue(o.target.kind, base::HintQuote::kDouble);
    // An ID given as an explicit empty string is repeated too, so the next call sees the same
    // flags; an omitted one, as for INSTANCE, stays omitted.
    if (o.target.resourceIDSet || !o.target.resourceID.empty()) {
      text +=
          " --resource-id " + base::ShellHintValue(o.target.resourceID, base::HintQuote::kDouble);
    }
  }
  if (o.includeRevoked) text += " --include-revoked";
  // Repeated only when the user gave it; otherwise the next page keeps using the server's default
  // size.
  if (o.maxResultsSet) text += fmt::format(" --max-results {}", o.maxResults);
  // The token is quoted because its characters are not under this program's control and the shell
  // might interpret them.
  text += " --next-token " + base::ShellHintValue(token, base::HintQuote::kDouble);
  return text + LifecycleHintTail(o.noTruncate, o.quiet, format) + "\n";
}

}  // namespace velmora::commands::shared
