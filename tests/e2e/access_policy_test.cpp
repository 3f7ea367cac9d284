// `velmora access-policy` against the stand-in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// The audience of a grant, or holder of a role, unless a test names another. It is not the caller,
// so what it is given does not change the answers of check.
constexpr const char* kPrincipal = "7c2e9b1a-3d4f-4a5b-8c6d-9e0f1a2b3c4d";
constexpr const char* kActor = "5a1d0000-0000-4000-8000-000000000001";

// GoogleTest builds a new fixture object for each test, so each has its own server and runner. The
// counts, empty listings and next tokens expected below rely on no other test's grants being
// there.
class AccessPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no command runs without a
    // server.
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
  }
  // Takes the arguments by value, so putting the command word in front changes a copy and a caller
  // can use its vector again.
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "access-policy");
    return run.Run(args);
  }
  // Creates a READ_SPACE grant on kSpace and returns its ID.
  std::string Grant(const std::string& principal = kPrincipal) {
    auto r =
        Run({"grant", "create", "--principal", principal, "--operation", "read-space", "--selector",
             "exact", "--resource-kind", "space", "--resource-id", kSpace, "-f", "quiet"});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
    // string. After a failure the caller still gets whatever was printed, perhaps an empty ID.
    EXPECT_EQ(r.status, 0) << r.err;
    // Quiet form prints the ID and a newline; 36 is the length of a UUID in text, so the newline
    // is cut off.
    return r.out.substr(0, 36);
  }
  standin::StandIn server;
  MemoryRun run;
};

// Drops one final newline, then returns what follows the last one left. With no newline left,
// rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back: "Usage:\nError: x\n"
// gives "Error: x", and so does "Error: x".
std::string lastLine(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

// Runs a table of bad command lines. Each has to end with status 1, its own message and the usage
// text, and the server must have seen nothing once all have run.
TEST_F(AccessPolicy, LocalChecksFailBeforeAnyCall) {
  // A std::string, so that literals can be joined to it with + in the table.
  const std::string space = kSpace;
  // Shared by the four rows that put a selector into --check. A suggested spelling follows only
  // where dropping the selector leaves a complete check: CREATE_SPACE:OWN:INSTANCE becomes
  // CREATE_SPACE:INSTANCE, but READ_SPACE:EXACT:SPACE would still lack its UUID and LIST_SPACE:ANY
  // its resource kind, so those two get none.
  const std::string selectorText =
      "Selectors (ANY, DIRECT_MEMBERS_OF, EXACT, OWN) describe authority in grants and API-key "
      "ceilings; a check asks about one concrete target.";
  // One value over the limit of 50. Each value is valid by itself, so the count is the one thing
  // left to reject.
  std::vector<std::string> fiftyOne = {"check"};
  for (int i = 0; i < 51; ++i) {
    fiftyOne.push_back("--check");
    fiftyOne.push_back("CREATE_SPACE:INSTANCE");
  }
  // Several rows hold more than one mistake and so fix the order of the checks: --principal beside
  // --all-authenticated is reported before the operation "bad", a bad --id before the absent
  // audience, and a bad principal before the format "table". The number after "invalid --check"
  // counts from 1.
  struct Case {
    // An empty value is not the same as an absent flag: --principal "" fails as a UUID of length
    // 0, not as a required flag, and --resource-id "" is still refused beside OWN. A UUID made of
    // blanks counts as missing, while a blank before a real one is counted, 1 + 36 = 37.
    std::vector<std::string> args;
    // The message without its "Error: " prefix, which the loop adds.
    std::string err;
  } cases[] = {
      {{"check", "--check", "READ_SPACE:EXACT:SPACE:" + space},
       "invalid --check 1: --check takes OPERATION:RESOURCE_KIND[:RESOURCE_UUID] and does not "
       "accept selector EXACT. " +
           selectorText + " For this target, write \"READ_SPACE:SPACE:" + space + "\"."},
      {{"check", "--check", "LIST_SPACE:ANY"},
       "invalid --check 1: --check takes OPERATION:RESOURCE_KIND[:RESOURCE_UUID] and does not "
       "accept selector ANY. " +
           selectorText},
      {{"check", "--check", "CREATE_SPACE:OWN:INSTANCE"},
       "invalid --check 1: --check takes OPERATION:RESOURCE_KIND[:RESOURCE_UUID] and does not "
       "accept selector OWN. " +
           selectorText + " For this target, write \"CREATE_SPACE:INSTANCE\"."},
      {{"check", "--check", "READ_SPACE:EXACT:SPACE"},
       "invalid --check 1: --check takes OPERATION:RESOURCE_KIND[:RESOURCE_UUID] and does not "
       "accept selector EXACT. " +
           selectorText},
      {fiftyOne, "at most 50 --check values may be supplied"},
      {{"check"}, "required flag(s) \"check\" not set"},
      {{"check", "--check", "CREATE_SPACE:INSTANCE:"},
       "invalid --check 1: INSTANCE does not accept RESOURCE_UUID"},
      {{"check", "--check", "READ_SPACE:SPACE:   "},
       "invalid --check 1: RESOURCE_UUID is required for resource kind SPACE"},
      {{"check", "--check", "READ_SPACE"},
       "invalid --check 1: expected OPERATION:RESOURCE_KIND[:RESOURCE_UUID], got \"READ_SPACE\""},
      {{"check", "--check", "READ_SPACE:SPACE:a:b"},
       "invalid --check 1: expected OPERATION:RESOURCE_KIND[:RESOURCE_UUID], got "
       "\"READ_SPACE:SPACE:a:b\""},
      {{"check", "--check", "CREATE_SPACE:INSTANCE", "--check", "READ_SPACE:SPACE:" + space,
        "--check", "READ_SPACE:SPACE: " + space},
       "invalid --check 3: invalid space resource ID: invalid UUID format: invalid UUID length: "
       "37"},
      {{"check", "--check", "CREATE_SPACE:INSTANCE", "-f", "xml"},
       "unsupported format 'xml': expected json, compact, quiet, table"},
      {{"role-assignment", "assign"},
       "required flag(s) \"principal\", \"resource-kind\", \"role\" not set"},
      {{"role-assignment", "assign", "--principal", "", "--role", "USER", "--resource-kind",
        "INSTANCE"},
       "invalid principal ID: invalid UUID format: invalid UUID length: 0"},
      {{"role-assignment", "assign", "--principal", kPrincipal, "--role", "unspecified",
        "--resource-kind", "INSTANCE"},
       "invalid role \"unspecified\" (expected one of: ADMIN, ROOT, SPACE_ADMIN, "
       "SPACE_CONTENT_MANAGER, SPACE_CONTRIBUTOR, SPACE_VIEWER, USER)"},
      {{"role-assignment", "assign", "--principal", kPrincipal, "--role", "SPACE_ADMIN",
        "--resource-kind", "SPACE"},
       "--resource-id is required for resource kind SPACE"},
      {{"role-assignment", "assign", "--principal", kPrincipal, "--role", "USER", "--resource-kind",
        "INSTANCE", "--resource-id", kPrincipal},
       "INSTANCE does not accept --resource-id"},
      {{"role-assignment", "get", "nope"},
       "invalid role assignment ID: invalid UUID format: invalid UUID length: 4"},
      {{"grant", "create", "--principal", kPrincipal, "--all-authenticated", "--operation", "bad",
        "--selector", "any"},
       "--principal and --all-authenticated are mutually exclusive"},
      {{"grant", "create", "--operation", "read-space", "--selector", "any"},
       "specify exactly one of --principal or --all-authenticated"},
      {{"grant", "create", "--id", "bad", "--operation", "read-space", "--selector", "any"},
       "invalid authorization grant ID: invalid UUID format: invalid UUID length: 3"},
      {{"grant", "create", "--principal", kPrincipal, "--operation", "read-space", "--selector",
        "own", "--resource-id", ""},
       "OWN does not accept --resource-kind or --resource-id"},
      {{"grant", "create", "--principal", kPrincipal, "--operation", "read-space", "--selector",
        "exact"},
       "--resource-kind is required for selector EXACT"},
      {{"grant", "create", "--principal", "nope", "--operation", "read-space", "--selector", "any",
        "--format", "table"},
       "invalid principal ID: invalid UUID format: invalid UUID length: 4"},
      {{"grant", "create", "--principal", kPrincipal, "--operation", "read-space", "--selector",
        "any", "--format", "table"},
       "unsupported format 'table': expected json, compact, quiet"},
      {{"grant", "list"}, "required flag(s) \"resource-kind\" not set"},
      {{"grant", "list", "extra", "--resource-kind", "instance"},
       "unknown command \"extra\" for \"velmora access-policy grant list\""},
      {{"grant", "list", "--resource-kind", "instance", "-q", "--format", "json"},
       "--quiet cannot be combined with --format json"},
      {{"grant", "get", "nope"},
       "invalid authorization grant ID: invalid UUID format: invalid UUID length: 4"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    // The usage text is on standard error too and comes before the message, so only the last line
    // is compared.
    EXPECT_EQ(lastLine(r.err), "Error: " + c.err);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << c.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Looked at once for the whole table, so a failure here does not tell which row made a call.
  EXPECT_TRUE(server.Records().empty());
}

// Follows one grant from creation to revocation. The steps share the server's state, so their
// order matters: the listings and lookups at the end depend on the revocation in the middle.
TEST_F(AccessPolicy, GrantLifecycleWithRevocationHistory) {
  auto c =
      Run({"grant", "create", "--principal", kPrincipal, "--operation", "read-space", "--selector",
           "exact", "--resource-kind", "space", "--resource-id", kSpace, "--format", "compact"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string id = c.out.substr(0, 36);
  // The operation, selector and kind were typed in lower case and come back in their upper-case
  // names. The ID is taken from the output itself, so this line pins all the other columns.
  EXPECT_EQ(c.out, id + "\t" + kPrincipal + "\tREAD_SPACE\tEXACT\tSPACE:" + kSpace + "\tACTIVE\n");

  // An ANY grant names no resource and is shown on INSTANCE. It stays active to the end, yet the
  // listings of the space must not include it; the empty listing after the revocation depends on
  // that.
  auto any = Run({"grant", "create", "--all-authenticated", "--operation", "list-space",
                  "--selector", "any", "-f", "compact"});
  ASSERT_EQ(any.status, 0) << any.err;
  EXPECT_TRUE(any.out.ends_with("\tALL_AUTHENTICATED\tLIST_SPACE\tANY\tINSTANCE\tACTIVE\n"))
      << any.out;

  auto table = Run({"grant", "list", "--resource-kind", "SPACE", "--resource-id", kSpace});
  ASSERT_EQ(table.status, 0) << table.err;
  // Stops before the creation time, which changes from run to run. A column is as wide as its
  // longest cell plus two blanks: READ_SPACE has 10 letters, so OPERATION, with 9, is followed by
  // three.
  EXPECT_TRUE(table.out.starts_with(
      "GRANT ID                              AUDIENCE                              OPERATION   "
      "SELECTOR  RESOURCE                                    STATE   CREATED\n" +
      id + "  " + kPrincipal + "  READ_SPACE  EXACT     SPACE:" + kSpace + "  ACTIVE  "))
      << table.out;

  auto revoked = Run({"grant", "revoke", id, "-f", "compact"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_TRUE(revoked.out.ends_with("\tREVOKED\n")) << revoked.out;
  // Revoking twice is an error, not a silent success.
  auto again = Run({"grant", "revoke", id});
  EXPECT_EQ(again.status, 1);
  // The whole of standard error is compared: a refusal by the server comes without the usage text
  // that local mistakes bring.
  EXPECT_EQ(
      again.err,
      "Error: failed to revoke authorization grant: authorization grant is already revoked\n");

  // Without a flag the listing leaves revoked grants out.
  auto live = Run({"grant", "list", "--resource-kind", "space", "--resource-id", kSpace});
  EXPECT_EQ(live.out, "No authorization grants found.\n");
  auto all =
      Run({"grant", "list", "--resource-kind", "space", "--resource-id", kSpace, "-i", "-q"});
  // Exactly one ID: the revoked grant is back, and the ANY grant is still not among those of the
  // space.
  EXPECT_EQ(all.out, id + "\n");
  auto hidden = Run({"grant", "get", id});
  // A revoked grant is reported just like one that does not exist, unless the caller asks for
  // revoked ones.
  EXPECT_EQ(
      hidden.err,
      "Error: failed to get authorization grant: authorization grant not found: " + id + "\n");
  auto shown = Run({"grant", "get", id, "--include-revoked"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // No format was given, so this also shows that get prints JSON by default.
  auto doc = nlohmann::json::parse(shown.out);
  EXPECT_EQ(doc["grantID"], id);
  EXPECT_TRUE(doc.contains("revokedAt"));
  // The caller who revoked it, not the principal the grant was for.
  EXPECT_EQ(doc["revokedByID"], kActor);
}

// Takes a role assignment through the same life as a grant, with two refusals that come from the
// server: a role held already, and a role on the wrong kind of resource.
TEST_F(AccessPolicy, RoleAssignmentsAndDuplicates) {
  // Uses the other spellings, space-admin and memory-space, which come back as SPACE_ADMIN and
  // SPACE.
  auto a = Run({"role-assignment", "assign", "--principal", kPrincipal, "--role", "space-admin",
                "--resource-kind", "memory-space", "--resource-id", kSpace, "-f", "compact"});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::string id = a.out.substr(0, 36);
  EXPECT_EQ(a.out, id + "\t" + kPrincipal + "\tSPACE_ADMIN\tSPACE:" + kSpace + "\tACTIVE\n");
  // The same assignment in its upper-case spelling. Unlike grants, which may be repeated, a second
  // one is refused, however it was typed.
  auto dup = Run({"role-assignment", "assign", "--principal", kPrincipal, "--role", "SPACE_ADMIN",
                  "--resource-kind", "SPACE", "--resource-id", kSpace});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(dup.err,
            "Error: failed to assign role: resource already exists: the principal already holds "
            "this role\n");
  // USER is a known role and the target is complete, so the local checks let it through and the
  // server turns it down.
  auto wrong = Run({"role-assignment", "assign", "--principal", kPrincipal, "--role", "USER",
                    "--resource-kind", "SPACE", "--resource-id", kSpace});
  EXPECT_EQ(wrong.err,
            "Error: failed to assign role: invalid request: role is assignable only on the "
            "instance\n");

  auto list = Run({"role-assignment", "list", "--resource-kind", "space", "--resource-id", kSpace});
  ASSERT_EQ(list.status, 0) << list.err;
  // Only the header is compared, but its gaps depend on the row below: SPACE_ADMIN has 11 letters,
  // so ROLE is followed by nine blanks.
  EXPECT_TRUE(
      list.out.starts_with("ROLE ASSIGNMENT ID                    PRINCIPAL ID        "
                           "                  ROLE         RESOURCE  "))
      << list.out;
  auto revoke = Run({"role-assignment", "revoke", id, "-f", "quiet"});
  EXPECT_EQ(revoke.out, id + "\n");
  auto again = Run({"role-assignment", "revoke", id});
  EXPECT_EQ(again.err,
            "Error: failed to revoke role assignment: role assignment is already revoked\n");
  // The record outlives its revocation; -i asks for revoked ones as well.
  auto get = Run({"role-assignment", "get", id, "-i", "-f", "compact"});
  EXPECT_TRUE(get.out.ends_with("\tREVOKED\n")) << get.out;
}

// Asks up to three questions in one command and reads the answers in each output format. Answers
// are matched to questions by position.
TEST_F(AccessPolicy, ChecksKeepTheOrderOfTheQuestions) {
  const std::string space = kSpace;
  // The questions are about the caller, so the grant goes to kActor and not to the default
  // principal. It makes the READ_SPACE question the one that is allowed.
  Grant(kActor);  // READ_SPACE on the space, for the stand-in's caller
  // The first five entries are two questions, all seven are three. Lower case and MEMORY_SPACE are
  // other spellings that the output turns into CREATE_SPACE and SPACE.
  const std::vector<std::string> args = {"check",
                                         "--check",
                                         "create-space:instance",
                                         "--check",
                                         "READ_SPACE:MEMORY_SPACE:" + space,
                                         "--check",
                                         "DELETE_SPACE:SPACE:" + space};
  auto quiet = Run({args[0], args[1], args[2], args[3], args[4], args[5], args[6], "-f", "quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "false\ntrue\nfalse\n");
  // Two questions answer false, then true, which a reversed order would change; false, true, false
  // reads the same both ways.
  auto compact = Run({args[0], args[1], args[2], args[3], args[4], "-f", "compact"});
  EXPECT_EQ(compact.out, "CREATE_SPACE\tINSTANCE\tfalse\nREAD_SPACE\tSPACE:" + space + "\ttrue\n");
  auto table = Run({args[0], args[1], args[2], args[3], args[4]});
  EXPECT_EQ(table.out,
            "#  OPERATION     TARGET                                      ALLOWED\n"
            "1  CREATE_SPACE  INSTANCE                                    false\n"
            "2  READ_SPACE    SPACE:" +
                space + "  true\n");
  auto json = Run({args[0], args[1], args[2], args[3], args[4], "-f", "json"});
  // The JSON results repeat neither operation nor target, so a script can match them by position
  // alone.
  EXPECT_EQ(json.out,
            "{\n  \"results\": [\n    {\n      \"allowed\": false\n    },\n    {\n"
            "      \"allowed\": true\n    }\n  ]\n}\n");

  // Fifty questions are one call.
  std::vector<std::string> fifty = {"check", "-f", "quiet"};
  // Fifty is the largest number accepted; the table of local checks has 51 refused.
  for (int i = 0; i < 50; ++i) {
    fifty.push_back("--check");
    fifty.push_back("CREATE_SPACE:INSTANCE");
  }
  auto many = Run(fifty);
  EXPECT_EQ(many.status, 0) << many.err;
  // One line for each answer, so equal questions are not merged.
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 50);
}

// Checks that the command offered for the next page carries the same filters and options as the
// one just run, and where each format puts it.
TEST_F(AccessPolicy, NextPageHintRepeatsTheFilters) {
  // Three equal grants with pages of two leave one over, so there is a next page.
  for (int i = 0; i < 3; ++i) Grant();
  auto page = Run({"grant", "list", "--resource-kind", "space", "--resource-id", kSpace,
                   "--include-revoked", "--max-results", "2", "--format", "compact"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(std::count(page.out.begin(), page.out.end(), '\n'), 2);
  // With compact output the hint goes to standard error, so standard output holds rows alone.
  // Flags given in the first command return, --format included.
  EXPECT_EQ(page.err,
            std::string("\nNext page:\n  velmora access-policy grant list --resource-kind "
                        "\"space\" --resource-id \"") +
                kSpace +
                "\" --include-revoked --max-results 2 --next-token \"2\" --format compact\n");
  // With a table the hint follows on standard output. No format was given, so none is repeated,
  // but --no-trunc is.
  auto table = Run({"grant", "list", "--resource-kind", "space", "--resource-id", kSpace,
                    "--max-results", "2", "--no-trunc"});
  EXPECT_TRUE(table.out.ends_with(std::string("\nNext page:\n  velmora access-policy grant list "
                                              "--resource-kind \"space\" --resource-id \"") +
                                  kSpace + "\" --max-results 2 --next-token \"2\" --no-trunc\n"))
      << table.out;
  EXPECT_TRUE(table.err.empty());
  auto json = Run({"grant", "list", "--resource-kind", "space", "--resource-id", kSpace,
                   "--max-results", "2", "-f", "json"});
  // JSON carries the token as a field; a hint after it would break the parse below.
  EXPECT_EQ(json.out.find("Next page"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(json.out)["nextToken"], "2");
}

}  // namespace
}  // namespace velmora::testing
