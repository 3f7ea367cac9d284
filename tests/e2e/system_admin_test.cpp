// The server-administration commands against the stand-in: drain, health,
// instance and its ownership, migrate, purge-jobs, retrieve-log policies and
// space ownership transfer.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"

namespace velmora::testing {
namespace {

// A well-formed ID, so it passes the check that refuses "nope" before any call is made. The last
// test also passes it as a policy ID, where the scripted reply is the same whatever ID is asked
// for.
constexpr const char* kOwner = "5f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

class SystemAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
  }
  standin::StandIn server;
  MemoryRun run;
};

// The timeout's limits are tried from both sides: -1 and 2147483648 are refused, while 2147483647,
// the largest signed 32-bit value, must arrive as it was typed.
TEST_F(SystemAdmin, DrainChecksItsTimeoutBeforeCallingAndSendsItUnchanged) {
  auto neg = run.Run({"system", "drain", "--timeout", "-1"});
  EXPECT_EQ(neg.status, 1);
  EXPECT_TRUE(neg.err.ends_with("Error: timeout must be greater than or equal to zero\n"))
      << neg.err;
  auto big = run.Run({"system", "drain", "--timeout", "2147483648"});
  EXPECT_TRUE(big.err.ends_with("Error: timeout exceeds maximum allowed value\n")) << big.err;
  auto fmtErr = run.Run({"system", "drain", "--output", "yaml"});
  EXPECT_TRUE(fmtErr.err.ends_with("Error: invalid output format: yaml (expected text or json)\n"));
  // Has to come before the first accepted drain: calls add up over the test, and an empty record
  // here is what shows that the three refusals came from the command itself and not from the
  // server.
  EXPECT_TRUE(CallsOf(server, "Drain").empty());

  // The padding and capitals are deliberate. The reason must reach the server as "deploy", and "
  // JSON " must still select the JSON output.
  auto ok = run.Run({"system", "drain", "--timeout", "2147483647", "--reason", "  deploy ",
                     "--wait", "--output", " JSON "});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "{\n  \"state\": \"LIFECYCLE_STATE_QUIESCED\",\n  \"quiesced\": true,\n"
            "  \"message\": \"server drained and quiesced\"\n}\n");
  auto calls = CallsOf(server, "Drain");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["timeout_sec"], 2147483647);
  EXPECT_EQ(calls[0]["request"]["reason"], "deploy");

  // Without --wait the command reports the drain as begun, not finished, even though the earlier
  // run on this same server ended quiesced.
  auto text = run.Run({"system", "drain"});
  EXPECT_EQ(text.out,
            "State: LIFECYCLE_STATE_DRAINING\nQuiesced: false\nMessage: server draining\n");
  // A drained server no longer reports itself ready.
  auto ready = run.Run({"system", "health"});
  EXPECT_EQ(ready.status, 1);
  // The report goes to stdout even though the command fails, and the error goes to stderr on its
  // own. With no flags the probe is "ready", and the missing service name is shown as <aggregate>.
  EXPECT_EQ(
      ready.out,
      "Probe: ready\nService: <aggregate>\nStatus: NOT_SERVING\nMessage: service not serving\n");
  EXPECT_EQ(ready.err, "Error: health probe ready reported NOT_SERVING\n");
}

TEST_F(SystemAdmin, HealthReportsEachStatusAndFailsUnlessServing) {
  // Covers two treatments of typed text: "LIVE" is printed in lower case, and the service name is
  // printed without its spaces although the request keeps them.
  auto ok = run.Run({"system", "health", "--probe", "LIVE", "--service", " velmora.v1.PingService ",
                     "--output", "json"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "{\n  \"probe\": \"live\",\n  \"service\": \"velmora.v1.PingService\",\n"
            "  \"status\": \"SERVING\",\n  \"message\": \"service is serving\"\n}\n");
  auto calls = CallsOf(server, "Check");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "/grpc.health.v1.Health/Check");
  EXPECT_EQ(calls[0]["request"]["service"], " velmora.v1.PingService ");  // sent as typed

  // With the default ready probe, SERVICE_UNKNOWN is worded as an unknown service. The startup
  // probe words the same status differently, as the next test shows.
  auto unknown = run.Run({"system", "health", "--service", "no.such.Service"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("Status: SERVICE_UNKNOWN\nMessage: service unknown\n"),
            std::string::npos);

  // The error quotes the probe as typed, "Deep" and not "deep", so the message must be built from
  // the original argument.
  auto bad = run.Run({"system", "health", "--probe", "Deep"});
  EXPECT_EQ(bad.err, "Error: invalid probe \"Deep\" (expected ready, live, or startup)\n");
}

// A server that is still starting may not know its services yet, so for this probe SERVICE_UNKNOWN
// reads as startup in progress. It still exits with 1, so a caller polling it keeps waiting.
TEST(SystemHealth, StartupProbeWhileTheServerIsStarting) {
  standin::StandIn server({.scenario = R"({"methods": {"grpc.health.v1.Health/Check":
      {"reply": {"status": "SERVICE_UNKNOWN"}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run;
  run.server = server.url("http");
  auto r = run.Run({"system", "health", "--probe", "startup"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Probe: startup\nService: <aggregate>\nStatus: SERVICE_UNKNOWN\n"
            "Message: server startup still in progress\n");
  EXPECT_EQ(r.err, "Error: health probe startup reported SERVICE_UNKNOWN\n");
}

TEST_F(SystemAdmin, InstanceAndItsTransfer) {
  auto quiet = run.Run({"system", "instance", "-f", "quiet"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  // 36 characters of ID and the newline. Fatal, because the ID cut out below is compared with the
  // transfer's output later.
  ASSERT_EQ(quiet.out.size(), 37u) << quiet.out;
  const std::string instanceID = quiet.out.substr(0, 36);

  auto args = run.Run({"system", "instance", "extra"});
  EXPECT_EQ(args.status, 1);
  EXPECT_NE(args.err.find("extra"), std::string::npos) << args.err;
  // The one call is from the quiet run above; the run with the extra argument must not add a
  // second.
  EXPECT_TRUE(CallsOf(server, "GetInstance").size() == 1u);

  // Both the owner and the format are bad here, and the error names the owner, which fixes the
  // order of the checks. The next run has a good owner, so the format's error comes out.
  auto badOwner = run.Run({"system", "transfer-ownership", "--new-owner", "nope", "-f", "table"});
  EXPECT_TRUE(badOwner.err.find("Error: invalid new owner principal ID: ") != std::string::npos)
      << badOwner.err;
  auto badFormat = run.Run({"system", "transfer-ownership", "--new-owner", kOwner, "-f", "table"});
  EXPECT_TRUE(
      badFormat.err.ends_with("Error: unsupported format 'table': expected json, compact, quiet\n"))
      << badFormat.err;
  EXPECT_TRUE(CallsOf(server, "TransferInstanceOwnership").empty());

  auto moved = run.Run({"system", "transfer-ownership", "--new-owner", kOwner, "-f", "compact"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, instanceID + "\t" + kOwner + "\n");
  // Reads the instance back from the server, so the new owner has to be stored there and not
  // merely echoed in the transfer's reply.
  auto json = run.Run({"system", "instance"});
  EXPECT_NE(json.out.find("\"ownerID\": \"" + std::string(kOwner) + "\""), std::string::npos)
      << json.out;
}

TEST(SystemTransferOwnership, ServerRefusalsAndEmptyReplies) {
  // The list is used up in order, one entry per call, so the three transfers below must stay in
  // this sequence. Codes 7 and 5 are gRPC's PERMISSION_DENIED and NOT_FOUND. The command answers
  // them with its own wording, so neither "nope" nor the blank message may show up in the output.
  standin::StandIn server({.scenario = R"({"methods": {
      "velmora.v1.AdminService/TransferInstanceOwnership": [
        {"times": 1, "code": 7, "message": "nope"},
        {"times": 1, "code": 5, "message": "  "},
        {"times": 1, "reply": {}}],
      "velmora.v1.AdminService/GetInstance": {"reply": {}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run;
  run.server = server.url("http");
  std::vector<std::string> transfer = {"system", "transfer-ownership", "--new-owner", kOwner};
  EXPECT_EQ(run.Run(transfer).err,
            "Error: only the current instance owner has constitutional authority to transfer "
            "instance ownership\n");
  EXPECT_EQ(run.Run(transfer).err, "Error: new owner principal not found\n");
  // The call succeeds but carries no instance, which must be an error and not a blank success.
  EXPECT_EQ(run.Run(transfer).err,
            "Error: transfer instance ownership returned an empty response\n");
  EXPECT_EQ(run.Run({"system", "instance"}).err,
            "Error: get Velmora instance returned an empty response\n");
}

// The plan is printed to stdout and the failure to stderr with status 1, so a script can't take
// the printed plan for a finished migration.
TEST_F(SystemAdmin, MigrateDescribesTheWorkAndFails) {
  auto r = run.Run({"system", "migrate", "-s", "schema.sql", "--dry-run"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Database migration not implemented yet.\nSchema file: schema.sql\nDry run: true\n\n"
            "This command will:\n  - Read the specified schema file\n"
            "  - Send schema to the Velmora server\n"
            "  - Server will use Liquibase to generate migration diff\n"
            "  - Display proposed DDL changes\n"
            "  - Apply changes to the database (unless --dry-run)\n");
  EXPECT_EQ(r.err, "Error: database migration is not implemented\n");
}

TEST_F(SystemAdmin, PurgeJobs) {
  // A missing API key is reported ahead of the missing --older-than, so the error must not mention
  // that flag.
  auto noKey = run.Run({"system", "purge-jobs"}, "", {{"VELMORA_API_KEY", std::nullopt}});
  EXPECT_EQ(noKey.status, 1);
  EXPECT_EQ(noKey.err.find("--older-than"), std::string::npos) << noKey.err;

  // One minute under the minimum. The message gives the duration in its normalised form, 59m0s,
  // not as typed.
  EXPECT_EQ(run.Run({"system", "purge-jobs", "--older-than", "59m"}).err,
            "Error: --older-than duration must be at least 1h0m0s (received 59m0s)\n");
  EXPECT_EQ(run.Run({"system", "purge-jobs"}).err,
            "Error: --older-than is required (duration like 72h or timestamp like "
            "2024-10-20T15:04:05Z)\n");
  // Two faults at once: the limit is checked before "bad" is parsed, so only the limit's error
  // appears.
  EXPECT_EQ(run.Run({"system", "purge-jobs", "--older-than", "bad", "--limit", "-1"}).err,
            "Error: limit must be greater than or equal to zero\n");
  EXPECT_EQ(run.Run({"system", "purge-jobs", "--older-than", "2h", "--limit", "2147483648"}).err,
            "Error: limit exceeds maximum allowed value of 2147483647\n");
  EXPECT_EQ(
      run.Run({"system", "purge-jobs", "--older-than", "2h", "--status", "failed,,succeeded"}).err,
      "Error: status values cannot be empty\n");
  EXPECT_TRUE(CallsOf(server, "PurgeBackgroundJobs").empty());

  // 1w12h is 7 × 24 + 12 = 180 hours. "cancelled" with two l's and "FAILED" in capitals are both
  // accepted as status names.
  auto dry = run.Run({"system", "purge-jobs", "--older-than", "1w12h", "--status",
                      "cancelled,FAILED", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("Mode: dry-run\nOlder Than: ")) << dry.out;
  // The cutoff time depends on when the test runs, so the match starts at the line after it.
  EXPECT_NE(dry.out.find("\nResolved From: 1w12h\nLimit: none\nStatuses: CANCELED, FAILED\n"
                         "Jobs Purged: 0\nAttempts Purged: 0\nReferences Purged: 0\n"),
            std::string::npos)
      << dry.out;
  auto calls = CallsOf(server, "PurgeBackgroundJobs");
  ASSERT_EQ(calls.size(), 1u);
  // The request lists FAILED before CANCELED, the reverse of both the typed order and the printed
  // one.
  EXPECT_EQ(calls[0]["request"]["statuses"],
            nlohmann::json::array({"BACKGROUND_JOB_FAILED", "BACKGROUND_JOB_CANCELED"}));
  EXPECT_EQ(calls[0]["request"]["dry_run"], true);
  // A limit that wasn't given is left out of the request and printed as "none".
  EXPECT_FALSE(calls[0]["request"].contains("limit"));

  // A timestamp with an offset is converted to UTC: 15:04:05+02:00 becomes 13:04:05Z. With no
  // --status, all three finished states are used and default_statuses says so.
  auto json = run.Run({"system", "purge-jobs", "--older-than", "2024-10-20T15:04:05+02:00",
                       "--limit", "5", "--output", "JSON"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"dry_run\": false,\n  \"older_than\": \"2024-10-20T13:04:05Z\",\n"
            "  \"limit\": 5,\n  \"statuses\": [\n    \"CANCELED\",\n    \"FAILED\",\n"
            "    \"SUCCEEDED\"\n  ],\n  \"default_statuses\": true,\n  \"jobs_purged\": 0,\n"
            "  \"attempts_purged\": 0,\n  \"references_purged\": 0\n}\n");
}

TEST_F(SystemAdmin, RetrieveLogPolicyLifecycle) {
  const std::string space = kSpace;
  auto mixed = run.Run({"system", "retrieve-log-policy", "create", "--display-name", "p",
                        "--match-all", "--space-id", space});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_TRUE(
      mixed.err.ends_with("Error: --match-all cannot be combined with scoped match flags\n"))
      << mixed.err;
  auto neither = run.Run({"system", "retrieve-log-policy", "create", "--display-name", "p"});
  EXPECT_TRUE(
      neither.err.ends_with("Error: specify --match-all or at least one scoped match flag\n"));
  auto kv = run.Run(
      {"system", "retrieve-log-policy", "create", "--display-name", "p", "--api-key-label", "env"});
  EXPECT_TRUE(kv.err.ends_with("Error: --api-key-label must be in key=value form\n")) << kv.err;
  // The first ID is valid apart from its padding, so the error must name x1, the second one.
  auto badID = run.Run({"system", "retrieve-log-policy", "create", "--display-name", "p",
                        "--requestor-user-id", " " + space + " ", "--requestor-user-id", "x1"});
  EXPECT_NE(badID.err.find("Error: invalid requestor user ID \"x1\": "), std::string::npos)
      << badID.err;
  // The warning is printed before --active-from is parsed, so it appears even though no policy
  // gets created.
  auto warnThenFail = run.Run({"system", "retrieve-log-policy", "create", "--display-name", "p",
                               "--match-all", "--active-from", "bad"});
  EXPECT_NE(warnThenFail.err.find("Warning: --match-all will log every authenticated "
                                  "RetrieveMemory call while the policy is active.\n"),
            std::string::npos);
  EXPECT_NE(warnThenFail.err.find("Error: invalid active-from: "), std::string::npos);
  EXPECT_TRUE(CallsOf(server, "CreateRetrieveMemoryLogPolicy").empty());

  // Edge cases of the label flags: "team=" is a label with an empty value, " k =v" loses the
  // spaces around its key, and an empty description is dropped from the request.
  auto created = run.Run({"system", "retrieve-log-policy", "create", "--display-name", "scoped",
                          "--space-id", space, "--space-label", "team=", "--label", " k =v",
                          "--description", "", "-o", "quiet"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string id = created.out.substr(0, 36);
  // Index 0 is this create, since the refusals above left no calls behind.
  auto req = CallsOf(server, "CreateRetrieveMemoryLogPolicy")[0]["request"];
  EXPECT_FALSE(req.contains("description"));
  EXPECT_EQ(req["labels"]["k"], "v");
  EXPECT_EQ(req["condition"]["any_of"][0]["space_label_selectors"]["team"], "");

  auto text = run.Run({"system", "retrieve-log-policy", "get", id});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Policy ID: " + id +
                          "\nName: scoped\nCurrently Active: true\nActive From: N/A\n"
                          "Condition: 1 clause(s)\nLabels:\n  k=v\n");

  // A second policy, so that a list limited to one result has a next page to offer.
  auto all = run.Run({"system", "retrieve-log-policy", "create", "--display-name", "everything",
                      "--match-all", "-o", "compact"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out.ends_with("\ttrue\teverything\n")) << all.out;

  auto page = run.Run(
      {"system", "retrieve-log-policy", "list", "--max-results", "1", "--sort-order", "DESC"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_TRUE(page.out.starts_with("POLICY ID\tACTIVE\tNAME\tCONDITION\n" + id +
                                   "\ttrue\tscoped\t1 clause(s)\n"))
      << page.out;
  EXPECT_NE(page.out.find("\nNext page available. Use: velmora system retrieve-log-policy list "
                          "--next-token "),
            std::string::npos);
  auto listReq = CallsOf(server, "ListRetrieveMemoryLogPolicies")[0]["request"];
  EXPECT_EQ(listReq["sort_order"], "DESCENDING");
  EXPECT_EQ(listReq["max_results"], 1);
  // Quiet output is the bare ID with no next-page hint, so it can be passed straight to another
  // command.
  auto quietPage =
      run.Run({"system", "retrieve-log-policy", "list", "--max-results", "1", "-o", "quiet"});
  EXPECT_EQ(quietPage.out, id + "\n");
  EXPECT_TRUE(run.Run({"system", "retrieve-log-policy", "list", "--sort-order", "down"})
                  .err.ends_with("Error: invalid sort order \"down\" (expected ascending or "
                                 "descending)\n"));

  auto del =
      run.Run({"system", "retrieve-log-policy", "delete", id, "--reason", "done", "-o", "json"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_NE(del.out.find("\"deleteReason\": \"done\""), std::string::npos) << del.out;
  // Deleting must take effect on the server: the ID that get found earlier is now reported as not
  // found.
  auto gone = run.Run({"system", "retrieve-log-policy", "get", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(
      gone.err.find("Error: failed to get RetrieveMemory log policy: policy not found: " + id),
      std::string::npos)
      << gone.err;
}

// An empty reply is a successful call with no policy in it. The command must fail on it and not
// print a policy made of blanks.
TEST(RetrieveLogPolicy, AReplyWithoutThePolicyIsAnError) {
  standin::StandIn server({.scenario = R"({"methods": {
      "velmora.v1.AdminService/GetRetrieveMemoryLogPolicy": {"reply": {}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run;
  run.server = server.url("http");
  auto r = run.Run({"system", "retrieve-log-policy", "get", kOwner});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: get RetrieveMemory log policy returned an empty response\n"))
      << r.err;
}

}  // namespace
}  // namespace velmora::testing
