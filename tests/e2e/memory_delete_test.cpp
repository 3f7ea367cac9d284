// `velmora memory delete` against the stand-in.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"

namespace velmora::testing {
namespace {

constexpr const char* kOther = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// GoogleTest builds a new fixture object for each test, so the memories and the call log start
// empty each time and a test may count calls from zero.
class MemoryDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
  }
  // Creates a memory through the command line and reads its ID back from the printed output. The
  // check is an EXPECT because ASSERT macros return without a value, which does not compile in a
  // function that returns a string.
  std::string Create(const std::string& content, const std::string& meta = "k=v",
                     const std::string& space = kSpace) {
    auto r = run.Run(
        {"memory", "create", "--space-id", space, "--content", content, "--metadata", meta});
    EXPECT_EQ(r.status, 0) << r.err;
    return CreatedID(r.out);
  }
  standin::StandIn server;
  MemoryRun run;
};

TEST_F(MemoryDelete, ByIDAfterConfirmation) {
  const std::string id = Create("one");
  // The second argument is the text fed to standard input. The question goes to standard output
  // and the cancellation to standard error, so the two are compared apart.
  auto no = run.Run({"memory", "delete", id}, "n\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(no.out, "Are you sure you want to delete memory " + id + "? [y/N]: ");
  EXPECT_EQ(no.err, "Error: delete operation cancelled\n");
  // The refusal has to happen in the client: no delete request may reach the server at all.
  EXPECT_TRUE(CallsOf(server, "BatchDeleteMemory").empty());

  // Blanks around the answer and capital letters are accepted, so this input counts as a yes.
  auto yes = run.Run({"memory", "delete", id}, "  Yes  \n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, "Are you sure you want to delete memory " + id +
                         "? [y/N]: Memory deleted successfully\n");
  auto calls = CallsOf(server, "BatchDeleteMemory");
  // The sizes are asserted, not just expected, because the lines after them index into the arrays.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0]["request"]["requests"].size(), 1u);
  EXPECT_TRUE(calls[0]["request"]["requests"][0].contains("memory_id"));

  // Already gone: the server deletes nothing, which is a failure here.
  auto again = run.Run({"memory", "delete", id, "-f"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Failed to delete memory " + id +
                           ": deleted_count=0\nError: failed to delete memory\n");
}

// None of these inputs is a plain yes or no. Each must fail as a read error with its own message,
// and since nothing is deleted, one memory serves all the cases. The second begins with yes, yet
// the extra word makes it an error and not a consent.
TEST_F(MemoryDelete, ConfirmationReadFailuresSendNothing) {
  const std::string id = Create("keep me");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n", "Error: error reading input: unexpected newline\n"},
      {"yes please\n", "Error: error reading input: expected newline\n"},
      {"", "Error: error reading input: EOF\n"},
  };
  for (const auto& [input, err] : cases) {
    auto r = run.Run({"memory", "delete", id}, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
  // The log covers the whole test, so one check after the loop speaks for all three inputs.
  EXPECT_TRUE(CallsOf(server, "BatchDeleteMemory").empty());
}

TEST_F(MemoryDelete, SeveralIDsReportEachFailure) {
  const std::string a = Create("a");
  const std::string b = Create("b");
  // The unknown ID stands between two valid ones to show that a failure does not stop the rest:
  // three asked for, two deleted, one reported, and still exit status 1.
  auto r = run.Run({"memory", "delete", a, kOther, b}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Are you sure you want to delete 3 memories? [y/N]: "
            "Deleted 2/3 memories successfully\n");
  EXPECT_EQ(r.err, std::string("Failed to delete memory ") + kOther +
                       ": deleted_count=0\nError: 1 memory deletions failed\n");
  // Elements of a braced list are evaluated from left to right, so both memories exist before the
  // delete runs. With -f there is no question, and the output is the tally alone.
  auto ok = run.Run({"memory", "delete", Create("c"), Create("d"), "-f"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "Deleted 2/2 memories successfully\n");
}

TEST_F(MemoryDelete, ByFilterWithinASpace) {
  // Of the four memories only x1 and x2 fit: x3 has another src value and x4 is in another space.
  // That gives the count of 2 below.
  Create("x1", "src=import");
  Create("x2", "src=import");
  Create("x3", "src=manual");
  Create("x4", "src=import", kOther);  // another space
  // The lower-case status and the padded filter must be normalised before use: the request carries
  // COMPLETED and the filter without its outer blanks, and the question already shows the status
  // in capitals.
  auto r = run.Run({"memory", "delete", "--space-id", kSpace, "--status", "completed", "--filter",
                    "  src = import "},
                   "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Are you sure you want to delete memories in space ") + kSpace +
                       " matching status=COMPLETED and the provided filter expression? [y/N]: "
                       "Deleted 2 memories (total_deleted=2)\n");
  auto sel = CallsOf(server, "BatchDeleteMemory")[0]["request"]["requests"][0]["filter_selector"];
  EXPECT_EQ(sel["filter"], "src = import");
  EXPECT_EQ(sel["status_filter"], "COMPLETED");

  // The run above removed both matches, so the same filter now finds nothing. That is a success
  // with an extra note, whereas deleting a missing memory by ID is a failure.
  auto none =
      run.Run({"memory", "delete", "--space-id", kSpace, "--filter", "src = import"}, "y\n");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            std::string("Are you sure you want to delete memories in space ") + kSpace +
                " matching the provided filter expression? [y/N]: "
                "Deleted 0 memories (total_deleted=0)\nNo memories matched (deleted 0).\n");

  // The space still holds x4, but not with status FAILED, so the count is 0 and x4 is left alone.
  auto status = run.Run({"memory", "delete", "--space-id", kOther, "--status", "FAILED", "-f"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "Deleted 0 memories (total_deleted=0)\nNo memories matched (deleted 0).\n");
}

// Each scripted reply is used once and in the order listed, so the four runs below must keep that
// order too.
TEST(MemoryDeleteServer, ResultsThatDoNotAddUp) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  standin::StandIn server(
      {.scenario = R"({"methods": {"velmora.v1.MemoryService/BatchDeleteMemory": [
      {"times": 1, "reply": {"results": []}},
      {"times": 1, "reply": {"results": [{"request_index": 0, "error": {"code": 7, "message": "  denied  "}}]}},
      {"times": 1, "reply": {"results": [{"request_index": 0, "deleted_count": 1},
                                           {"request_index": 5}], "total_deleted": 1}},
      {"times": 1, "reply": {"results": [{"request_index": 0, "error": {"code": 13}}]}}
  ]}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};

  // One request with no result is rejected as a whole; it is not counted as a failed deletion of
  // that memory.
  auto missing = run.Run({"memory", "delete", a, "-f"});
  EXPECT_EQ(missing.err,
            "Unexpected delete response: expected 1 results, got 0\n"
            "Error: unexpected delete response from server\n");
  // The server's message is trimmed before printing, so the padded text appears as plain denied.
  auto denied = run.Run({"memory", "delete", a, "-f"});
  EXPECT_EQ(denied.err,
            "Failed to delete memory " + a + ": denied\nError: failed to delete memory\n");
  // Two results for two IDs pass the count check. Index 0 deleted one memory, hence 1/2; index 5
  // matches no ID given, so it is named by its number, and its absent deleted_count reads as 0.
  auto beyond = run.Run({"memory", "delete", a, b, "-f"});
  EXPECT_EQ(beyond.out, "Deleted 1/2 memories successfully\n");
  EXPECT_EQ(
      beyond.err,
      "Failed to delete memory selector[5]: deleted_count=0\nError: 1 memory deletions failed\n");
  // A filter has no memory ID to name, so the failure is reported as selector[0]. The error has a
  // code but no message, which prints as unknown error.
  auto filter = run.Run({"memory", "delete", "--space-id", kSpace, "--status", "pending", "-f"});
  EXPECT_EQ(
      filter.err,
      "Failed to delete memory selector[0]: unknown error\nError: filter-based delete failed\n");
}

// Plan errors show the usage text and never connect.
TEST(MemoryDeletePlan, RefusedBeforeAnyConnection) {
  // Port 1 on the loopback address stands for a server that cannot be reached. A run that tried to
  // connect would give itself away by the connection message looked for at the end of the loop.
  MemoryRun run{.server = "http://127.0.0.1:1"};
  const std::string id = "11111111-1111-4111-8111-111111111111";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An option counts as given even when its value is empty, which is why an ID with an empty
  // --filter is still a forbidden mix. The rows on malformed IDs end at the colon because the text
  // is searched for, not compared whole.
  const std::vector<Case> cases = {
      {{id, "--space-id", kSpace},
       "cannot combine memory IDs with --space-id, --status, or --filter"},
      {{id, "--filter", ""}, "cannot combine memory IDs with --space-id, --status, or --filter"},
      {{}, "provide at least one memory ID, or use --space-id with --status and/or --filter"},
      {{"--status", "FAILED"}, "space-id is required when deleting by filter"},
      {{"--space-id", "  ", "--status", "FAILED"}, "space-id is required when deleting by filter"},
      {{"--space-id", kSpace},
       "at least one of --status or --filter is required when no memory IDs are provided"},
      {{"--space-id", kSpace, "--status", "gone"}, "invalid status value: gone"},
      {{"--space-id", kSpace, "--status", "PROCESSING_STATUS_UNSPECIFIED"},
       "invalid status value: PROCESSING_STATUS_UNSPECIFIED"},
      {{"--space-id", kSpace, "--status", "   "}, "status cannot be empty"},
      {{"--space-id", kSpace, "--filter", "  "}, "filter cannot be blank"},
      {{"--space-id", "nope", "--filter", "a=b"}, "invalid space ID: invalid UUID format: "},
      {{id, "bad-id"}, "invalid memory ID 'bad-id': invalid UUID format: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"memory", "delete"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run.Run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: " + c.err), std::string::npos) << r.err;
    // No row passes -f, so empty standard output also shows that the question was never asked.
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err.find("Failed to establish connection"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace velmora::testing
