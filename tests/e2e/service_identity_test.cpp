// `velmora service-identity` against the stand-in.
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

constexpr const char* kIdentity = "4d5e6f7a-8b9c-4dae-8f01-2b3c4d5e6f7a";
constexpr const char* kOwner = "5a1d0000-0000-4000-8000-000000000001";
constexpr const char* kOther = "7c2e9b1a-3d4f-4a5b-8c6d-9e0f1a2b3c4d";

// Drops one closing newline and returns what follows the last remaining one. For "usage\nError:
// x\n" that is "Error: x". Without any newline rfind gives npos, and npos + 1 wraps to 0, so the
// whole text comes back.
std::string lastLine(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

class ServiceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
  }
  // Puts the command group in front, so a test passes only what follows "service-identity".
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "service-identity");
    return run.Run(args);
  }
  standin::StandIn server;
  MemoryRun run;
};

TEST_F(ServiceIdentity, LocalChecksFailBeforeAnyCall) {
  // The lengths in the UUID errors are those of the arguments: 4 for "nope", 1 for "x" and 0 for
  // the empty owner. That last case shows that an empty --owner counts as given and is not
  // ignored.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"create"}, "required flag(s) \"display-name\" not set"},
      {{"create", "-n", "w", "--id", "nope"},
       "invalid service identity ID: invalid UUID format: invalid UUID length: 4"},
      {{"create", "-n", "w", "-l", "bad"}, "invalid label format: bad (should be key=value)"},
      {{"list", "--owner", ""},
       "invalid owner principal ID: invalid UUID format: invalid UUID length: 0"},
      {{"list", "-q", "--format", "compact"}, "--quiet cannot be combined with --format compact"},
      {{"update", kIdentity, "--label-strategy", "merge"},
       "merge label strategy requires at least one --label"},
      {{"transfer-ownership", kIdentity, "--new-owner", "x"},
       "invalid new owner principal ID: invalid UUID format: invalid UUID length: 1"},
      {{"get", kIdentity, "-f", "table"},
       "unsupported format 'table': expected json, compact, quiet"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(lastLine(r.err), "Error: " + c.err);
  }
  // Checked once after the loop, so a call made by one of the cases is enough to fail it.
  EXPECT_TRUE(server.Records().empty());
}

TEST_F(ServiceIdentity, LifecycleAndHints) {
  auto c =
      Run({"create", "--id", kIdentity, "-n", "indexer", "--description", "", "-f", "compact"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, std::string(kIdentity) + "\tindexer\t" + kOwner + "\tACTIVE\n");
  auto calls = CallsOf(server, "CreateServiceIdentity");
  ASSERT_EQ(calls.size(), 1u);
  // An empty --description must still be sent, as a field that is present but empty, and not be
  // dropped as if the flag were missing.
  EXPECT_TRUE(calls[0]["request"].contains("description"));
  // Two more identities, both with the labels the list below asks for. The first one has no
  // labels, so with a limit of one result exactly one match remains for a next page.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Run({"create", "-n", "w" + std::to_string(i), "-l", "a=1,b=2"}).status, 0);
  }
  auto page = Run(
      {"list", "--max-results", "1", "-l", "b=2", "-l", "a=1", "--owner", kOwner, "-f", "compact"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(std::count(page.out.begin(), page.out.end(), '\n'), 1);
  // The hint goes to standard error, so standard output holds only rows. It repeats the filters
  // needed to continue, with the labels sorted: b=2 was given first but a=1 is printed first.
  EXPECT_EQ(page.err,
            std::string("\nNext page:\n  velmora service-identity list --next-token \"1\" "
                        "--owner \"") +
                kOwner + "\" --label \"a=1\" --label \"b=2\" --max-results 1 --format compact\n");
  auto table = Run({"list"});
  EXPECT_TRUE(table.out.starts_with("SERVICE IDENTITY ID                  DISPLAY NAME"))
      << table.out;

  auto moved = Run({"transfer-ownership", kIdentity, "--new-owner", kOther, "-f", "compact"});
  EXPECT_EQ(moved.out, std::string(kIdentity) + "\tindexer\t" + kOther + "\tACTIVE\n") << moved.err;
  // The same identifier in upper case. Delete accepts it and prints it back as typed, and the
  // lookup below finds the deleted record under the lower-case spelling.
  const std::string upper = "4D5E6F7A-8B9C-4DAE-8F01-2B3C4D5E6F7A";
  auto del = Run({"delete", upper});
  EXPECT_EQ(del.out, "Deleted service identity " + upper + "\n") << del.err;
  auto gone = Run({"get", kIdentity, "-i", "-f", "compact"});
  EXPECT_TRUE(gone.out.ends_with("\tDELETED\n")) << gone.out << gone.err;
}

// A transfer answered without the identity is a failure, never an empty record.
TEST(ServiceIdentityTransfer, EmptyReplyIsAFailure) {
  standin::StandIn server({.scenario = R"({"methods": {
      "velmora.v1.ServiceIdentityService/TransferServiceIdentityOwnership": {"reply": {}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  for (const char* format : {"json", "compact", "quiet"}) {
    auto r = run.Run(
        {"service-identity", "transfer-ownership", kIdentity, "--new-owner", kOther, "-f", format});
    EXPECT_EQ(r.status, 1) << format;
    EXPECT_EQ(r.out, "") << format;
    EXPECT_EQ(r.err, "Error: transfer service-identity ownership returned an empty response\n")
        << format;
  }
  // One call per format shows that the failure came from the empty reply and not from a local
  // check.
  EXPECT_EQ(CallsOf(server, "TransferServiceIdentityOwnership").size(), 3u);
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

constexpr const char* kSpaceID = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";

TEST_F(ServiceIdentity, OnboardRefusesBadPlansBeforeAnyCall) {
  const std::string space = kSpaceID;
  // The first case shows that rules are compared after normalizing, since lower case and a dash
  // still match READ_SPACE. The second passes three grant IDs of which two are equal and expects
  // the count error, so the count is checked before duplicates are.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"onboard", "-n", "w", "--grant", "READ_SPACE:EXACT:SPACE:" + space, "--grant",
        "read-space:exact:space:" + space},
       "--grant value 2 duplicates an earlier authorization rule"},
      {{"onboard", "-n", "w", "--grant", "READ_SPACE:ANY", "--grant", "LIST_SPACE:ANY",
        "--grant-id", kIdentity, "--grant-id", kIdentity, "--grant-id", kOther},
       "--grant-id must be omitted or supplied once for each --grant (2 rules)"},
      {{"onboard", "-n", "w", "--grant", "READ_SPACE:ANY", "--grant", "LIST_SPACE:ANY",
        "--grant-id", kIdentity, "--grant-id", kIdentity},
       "--grant-id value 2 duplicates an earlier grant UUID"},
      {{"onboard", "-n", "w", "--grant", "READ_SPACE:EXACT"},
       "invalid --grant value 1: selector EXACT rule requires a resource-kind segment"},
      {{"onboard", "-n", "w", "--grant", "READ_SPACE:ANY", "--valid-from", "soon"},
       "invalid --valid-from timestamp: parsing time \"soon\" as \"2006-01-02T15:04:05Z07:00\": "
       "cannot parse \"soon\" as \"2006\""},
      {{"onboard", "-n", "w"}, "required flag(s) \"grant\" not set"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(lastLine(r.err), "Error: " + c.err);
  }
  EXPECT_TRUE(server.Records().empty());
}

TEST_F(ServiceIdentity, OnboardIssuesAKeyScopedToTheGrants) {
  const std::string space = kSpaceID;
  // The three grants use three selectors: one exact space, the direct members of a space, and ANY,
  // which needs no resource.
  auto r = Run({"onboard", "-n", "indexer", "--id", kIdentity, "--grant",
                "read-space:exact:space:" + space, "--grant",
                "READ_MEMORY:DIRECT_MEMBERS_OF:SPACE:" + space, "--grant", "LIST_SPACE:ANY"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(std::string("Service Identity ID:  ") + kIdentity +
                                "\nAPI Key ID:           "))
      << r.out;
  EXPECT_NE(r.out.find("\nRaw API Key:          vx_"), std::string::npos);
  EXPECT_NE(r.out.find("\nGrant 3 ID:          "), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with(std::string("\u2713 create service identity: SUCCEEDED (") +
                                kIdentity + ")\n\u2713 create grant 1: SUCCEEDED ("))
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("IMPORTANT: Save the raw API key value. It will not be shown again.\n"));
  EXPECT_EQ(r.err.find("vx_"), std::string::npos);  // never in the step report

  auto keys = CallsOf(server, "CreateApiKey");
  auto grants = CallsOf(server, "CreateAuthorizationGrant");
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(grants.size(), 3u);
  // The key's ceiling must list the same rules as the grants and in the same order, so that the
  // key can do no more than this plan granted.
  const auto& ceiling = keys[0]["request"]["ceiling"];
  ASSERT_EQ(ceiling.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ceiling[i], grants[i]["request"]["rule"]) << i;
  EXPECT_EQ(keys[0]["request"]["authority_mode"], "API_KEY_AUTHORITY_MODE_SCOPED");
}

// A result that cannot be written is named by the part that was lost.
TEST_F(ServiceIdentity, OnboardWriteFailuresNameThePart) {
  // A complete run made first, to learn the byte offset at which the grant lines start. Using that
  // offset as the limit relies on the earlier lines having the same length in the next run.
  auto whole = Run({"onboard", "-n", "w0", "--grant", "READ_SPACE:ANY"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const size_t grant = whole.out.find("Grant 1 ID:");
  ASSERT_NE(grant, std::string::npos) << whole.out;
  struct Case {
    std::string format;
    size_t limit;
    std::string err;
  } cases[] = {
      {"table", 0, "failed to write service-identity onboarding result"},
      {"table", grant, "failed to write service-identity grant result"},
      {"quiet", 0, "failed to write quiet service-identity onboarding result"},
      {"compact", 0, "failed to write compact service-identity onboarding result"},
      {"json", 0, "failed to write service-identity onboarding JSON"},
  };
  for (const auto& c : cases) {
    TempDir out;
    // The limit caps the size of the output file. With 0 the first write fails; with the offset
    // found above, the identity part fits and the grant part fails.
    auto r = run.RunToFile(
        {"service-identity", "onboard", "-n", "w", "--grant", "READ_SPACE:ANY", "-f", c.format},
        out / "stdout", c.limit);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(lastLine(r.err), "Error: " + c.err + ": file too large") << c.err;
    // The reminder to save the key would mislead when the result was not fully written.
    EXPECT_EQ(r.err.find("IMPORTANT"), std::string::npos) << c.err;
  }
}

TEST_F(ServiceIdentity, OnboardStopsAtTheFirstFailedStep) {
  // The first grant call gets the normal answer and the second fails with code 7, gRPC's
  // PERMISSION_DENIED. The fixture's own server is not used here.
  standin::StandIn denying({.scenario = R"({"methods": {
      "velmora.v1.AccessPolicyService/CreateAuthorizationGrant":
        [{"times": 1}, {"times": 1, "code": 7, "message": "not yours"}]}})"});
  ASSERT_TRUE(denying.ok()) << denying.error();
  MemoryRun r2;
  r2.server = denying.url("http");
  auto r = r2.Run({"service-identity", "onboard", "-n", "w", "--id", kIdentity, "--grant",
                   "READ_SPACE:ANY", "--grant", "LIST_SPACE:ANY", "--grant", "CREATE_SPACE:ANY",
                   "-f", "json"});
  EXPECT_EQ(r.status, 1);
  auto doc = nlohmann::json::parse(r.out);
  std::vector<std::string> states;
  for (const auto& s : doc["steps"]) states.push_back(s["status"]);
  // Five steps: the identity, three grants and the key. The second grant fails, so the third grant
  // and the key are reported as not run.
  EXPECT_EQ(states,
            (std::vector<std::string>{"SUCCEEDED", "SUCCEEDED", "FAILED", "NOT_RUN", "NOT_RUN"}));
  EXPECT_EQ(doc["grants"].size(), 1u);
  EXPECT_FALSE(doc.contains("apiKey"));
  EXPECT_FALSE(doc.contains("rawApiKey"));
  // What was created before the failure stays on the server, so the message names the identity
  // needed to continue.
  EXPECT_NE(r.err.find(std::string("Completed steps are durable. Inspect service identity ") +
                       kIdentity + " and its known grant/API-key IDs before resuming.\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(CallsOf(denying, "CreateApiKey").empty());
}

}  // namespace
}  // namespace velmora::testing
