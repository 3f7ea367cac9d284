// How authorization grants and role assignments print: one record (json,
// compact or quiet) after create, get, revoke or assign, and one page (table,
// json, compact or quiet) after a list, followed by the complete command for
// the next page. Records and pages go to the command's output stream; the
// hint to the stream of its format.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/error.h"
#include "commands/shared/access_vocabulary.h"
#include "commands/shared/record_runners.h"

namespace velmora::cli {
class Command;
}

namespace velmora::v1 {
class AuthorizationGrant;
class ListAuthorizationGrantsResponse;
class ListRoleAssignmentsResponse;
class RoleAssignment;
}  // namespace velmora::v1

namespace velmora::commands::shared {

// The list flags of the grant and role-assignment list commands, plus what
// the action records before it runs.
struct accessPolicyListOptions {
  accessPolicyTargetOptions target;
  bool includeRevoked = false;
  int32_t maxResults = 0;
  bool maxResultsSet = false;
  std::string nextToken;
  bool nextTokenSet = false;
  std::string format = "table";
  bool quiet = false;
  bool noTruncate = false;
  std::string continuationUse;           // head of the next-page hint
  bool continuationTargetFlags = false;  // the hint repeats the target flags
};
using authorizationGrantListOptions = accessPolicyListOptions;
using roleAssignmentListOptions = accessPolicyListOptions;

// "ALL_AUTHENTICATED", the principal's UUID, or "UNSPECIFIED".
std::string authorizationGrantAudience(const v1::AuthorizationGrant* grant);

Status renderAuthorizationGrant(cli::Command& cmd, const v1::AuthorizationGrant* grant,
                                const std::string& format);
Status renderRoleAssignment(cli::Command& cmd, const v1::RoleAssignment* assignment,
                            const std::string& format);
// How a page of grants or role assignments prints: table, json, compact or
// quiet, and the hint for the next page.
ListOutput<v1::ListAuthorizationGrantsResponse> authorizationGrantListOutput(
    const authorizationGrantListOptions& o);
ListOutput<v1::ListRoleAssignmentsResponse> roleAssignmentListOutput(
    const roleAssignmentListOptions& o);

Status writeAuthorizationGrantTable(
    std::ostream& out, const google::protobuf::RepeatedPtrField<v1::AuthorizationGrant>& grants,
    bool noTruncate);
Status writeRoleAssignmentTable(std::ostream& out,
                                const google::protobuf::RepeatedPtrField<v1::RoleAssignment>& roles,
                                bool noTruncate);

// "\nNext page:\n  <use> [--resource-kind K [--resource-id I]] [--include-revoked]
// [--max-results N] --next-token T [--no-trunc] [--quiet | --format F]\n".
// Values are shell-quoted.
std::string accessPolicyContinuation(const std::string& token, const accessPolicyListOptions& o,
                                     const std::string& format);

}  // namespace velmora::commands::shared
