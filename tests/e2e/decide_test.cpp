// `velmora decision-model decide` end to end: the request document's checks
// before any connection, and one decision through the stand-in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/models_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// The model ID passed in UUID text form; OneDecision finds the same 16 bytes, base64-encoded, in
// the request record.
constexpr const char* kModel = "2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13";
constexpr size_t kCap = 64u << 20;

// Each case breaks a single rule or a pair of them; where two are broken, the expected error tells
// which check runs first. No server address is set, so a command that went on to connect could not
// end with the expected text.
TEST(DecideE2E, DocumentChecksComeBeforeAnyConnection) {
  ModelRun run;  // nothing listens
  TempDir dir;
  // Exactly at the cap passes the size check and fails on its unknown member.
  std::string atCap = R"({"bogus":")";
  // The opening {"bogus":" takes 10 bytes and the closing quote and brace take 2, so 67108864 - 10
  // - 2 = 67108852 filler bytes bring the file to exactly the cap. Changing the member's name
  // keeps the total right, because the filler is computed from the prefix.
  atCap += std::string(kCap - atCap.size() - 2, 'x') + "\"}";
  WriteFile(dir / "at-cap.json", atCap);
  // One byte past the cap, and nothing but blanks: if the text were parsed before its size was
  // checked, the error would be about JSON syntax instead.
  WriteFile(dir / "over-cap.json", std::string(kCap + 1, ' '));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  // The ID is refused at the top level in either spelling, but as a key deeper in the state it
  // passes, so that case fails on bogus alone. The case with "nope" also names a missing file, and
  // its UUID error shows that the ID is checked before the file is opened. An input of "-" reads
  // the text given here; the cases that name a file leave it empty.
  const Case cases[] = {
      {{kModel, "--input", "-"},
       R"({"decisionModelId":"x"})",
       "Error: remove decisionModelId from the request JSON; pass the decision model UUID after "
       "'decide'\n"},
      {{kModel, "--input", "-"},
       R"({"decision_model_id":"x","decisionModelId":"y"})",
       "Error: remove decisionModelId from the request JSON; pass the decision model UUID after "
       "'decide'\n"},
      {{kModel, "--input", "-"},
       R"({"state":{"objectValue":{"fields":{"decisionModelId":{"text":"k"}}}},"bogus":1})",
       "Error: invalid request JSON: bogus: Cannot find field.\n"},
      {{kModel, "--input", "-"},
       R"({"state":{"txt":"a"}})",
       "Error: invalid request JSON: (state) txt: Cannot find field.\n"},
      {{kModel, "--input", "-"},
       "",
       "Error: invalid request JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal\n"},
      {{kModel, "--input", "-"},
       "[]",
       "Error: invalid request JSON: the request must be a JSON object\n"},
      {{kModel, "--input", "-"},
       "null",
       "Error: invalid request JSON: the request must be a JSON object\n"},
      {{kModel, "--input", "-"},
       R"({"state":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "Error: invalid request JSON: nesting deeper than 512 levels\n"},
      {{kModel, "--input", "-"},
       R"({"state":{"text":"a","jsonValue":"1"}})",
       "Error: invalid request JSON: (state) text: another member of content is already "
       "set\n"},
      {{kModel, "--input", dir / "over-cap.json"},
       "",
       "Error: request JSON exceeds 64 MiB; reduce the input size\n"},
      {{kModel, "--input", dir / "at-cap.json"},
       "",
       "Error: invalid request JSON: bogus: Cannot find field.\n"},
      {{"nope", "--input", dir / "missing.json"},
       "",
       "Error: decision model ID must be a UUID: invalid UUID format: invalid UUID length: 4"},
      {{kModel, "--input", dir / "missing.json"},
       "",
       "Error: cannot open the request file: open " + (dir / "missing.json") +
           ": no such file or directory"},
      {{kModel, "--input", "-", "--timeout", "-1s"},
       "{}",
       "Error: --timeout must be zero or a positive duration, such as 30s"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"decision-model", "decide"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run.Run(args, c.input);
    // Only the first 60 characters of the input label a failure, as the nesting case alone is over
    // 1200 long.
    std::string where = ::testing::PrintToString(c.args) + " " + c.input.substr(0, 60);
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, "") << where;
    // The usage text shares stderr with the error, so the comparison starts at the last "Error:".
    // It is by prefix because some expected texts stop before the end of the message.
    std::string last = r.err.substr(r.err.rfind("Error:"));
    EXPECT_TRUE(last.starts_with(c.error)) << where << "\n" << last;
    EXPECT_EQ(r.err.find("Failed to establish connection"), std::string::npos) << where;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << where;
  }
}

TEST(DecideE2E, OneDecision) {
  standin::StandIn server({.scenario = R"({"methods": {
      "velmora.v1.DecisionModelService/Decide": {"reply": {"model": "seno-small"}}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  // One criterion is spelled in snake case and the other in camel case; both spellings must be
  // accepted in the same document.
  const std::string doc =
      R"({"state":{"text":"hello"},"questions":{"friendly":{"noul":{)"
      R"("true_criterion":{"text":"friendly"},"falseCriterion":{"text":"unfriendly"}}}}})";
  auto r = run.Run({"decision-model", "decide", kModel, "--input", "-", "--timeout", "0"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"model\": \"seno-small\"\n}\n");
  auto req = RequestsOf(server, "Decide").at(0);
  EXPECT_EQ(req["state"]["text"], "hello");
  EXPECT_EQ(req["questions"]["friendly"]["noul"]["true_criterion"]["text"], "friendly");
  // The ID travels as raw bytes, which the JSON record shows in base64: 2c 7e 9f becomes "LH6f",
  // and the 16th byte, 13, becomes "Ew==".
  EXPECT_EQ(req["decision_model_id"], "LH6fQVs9So6cFg9NK2qOEw==");

  // The header's 30 must turn up as "retry after 30s", while the server's own "slow down" is left
  // out of the error.
  standin::StandIn limited({.scenario = R"({"methods": {
      "velmora.v1.DecisionModelService/Decide": {"code": 8, "message": "slow down",
                                                 "headers": {"retry-after": "30"}}}})"});
  ASSERT_TRUE(limited.ok()) << limited.error();
  run.server = limited.url("http");
  auto rl = run.Run({"decision-model", "decide", kModel, "--input", "-"}, doc);
  EXPECT_EQ(rl.status, 1);
  EXPECT_EQ(rl.err,
            "Error: failed to request decisions from decision model: rate limit exceeded; "
            "retry after 30s\n");
  // A single record shows that the command reports the limit and does not send the request again.
  EXPECT_EQ(RequestsOf(limited, "Decide").size(), 1u);
}

TEST(DecideE2E, DecisionModelTree) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  // Every model gets the label team=risk, which the filtered list below relies on to match both.
  auto create = [&](const std::string& name, const std::string& provider) {
    return run.Run({"decision-model", "create", "--display-name", name, "--provider", provider,
                    "--endpoint-url", "http://127.0.0.1:8700", "--model", "m", "--configuration",
                    "{}", "-l", "team=risk"});
  };
  // The blanks and the capital letter check that the provider name is trimmed and matched without
  // regard to case.
  auto a = create("a", " Seno ");
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.out.find("\"providerType\": \"DECISION_MODEL_PROVIDER_TYPE_SENO\""),
            std::string::npos)
      << a.out;
  auto req = RequestsOf(server, "CreateDecisionModel").at(0);
  // A configuration given as {} is sent as an empty object, not dropped as if the flag were
  // missing.
  EXPECT_EQ(req["configuration"], nlohmann::json::object());
  EXPECT_EQ(req["api_path"], nullptr);  // empty, so not in the JSON record
  // The long, hyphenated form of the provider type is accepted as well as the short name.
  ASSERT_EQ(create("b", "decision-model-provider-type-pav").status, 0);
  auto bad = create("c", "unspecified");
  EXPECT_TRUE(
      bad.err.ends_with("Error: invalid --provider \"unspecified\"; choose pav, seno, or "
                        "drux\n"))
      << bad.err;

  auto table = run.Run({"decision-model", "list"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(
      table.out.starts_with("DECISION MODEL ID                    DISPLAY NAME         "
                            "          PROVIDER MODEL\n"))
      << table.out;
  // The total of 2 also shows that the refused create of "c" added nothing.
  EXPECT_TRUE(table.out.ends_with("2 shown, 2 total\n")) << table.out;
  // Two models match and the page holds one, so one ID line goes to stdout and the hint for the
  // next page to stderr, which keeps piped output to IDs only. The hint repeats the filter and
  // page size and writes -q as --format quiet.
  auto quiet = run.Run({"decision-model", "list", "-q", "--page-size", "1", "-l", "team=risk"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(std::count(quiet.out.begin(), quiet.out.end(), '\n'), 1) << quiet.out;
  EXPECT_EQ(quiet.err,
            "\nNext page:\n  velmora decision-model list --page-token '1' --page-size 1 --label "
            "'team=risk' --format quiet\n");
  auto clash = run.Run({"decision-model", "list", "--quiet", "--format", "json"});
  EXPECT_EQ(clash.err.substr(clash.err.rfind("Error:")),
            "Error: --quiet cannot be combined with --format json\n");

  const std::string id = nlohmann::json::parse(a.out)["decisionModelID"];
  auto strategy = run.Run({"decision-model", "update", id, "--label-strategy", "replace"});
  EXPECT_TRUE(
      strategy.err.ends_with("Error: --label-strategy requires --label; to clear all labels, use "
                             "--label-strategy=replace --label=''\n"));
  // An empty --label= counts as given, so the strategy is accepted this time and clears the
  // labels; likewise an empty description is sent as a value.
  auto clear = run.Run({"decision-model", "update", id, "--label-strategy", "replace",
                        "--label=", "--description="});
  ASSERT_EQ(clear.status, 0) << clear.err;
  // Index 0 is this update only because the refused one before it sent no request.
  auto ureq = RequestsOf(server, "UpdateDecisionModel").at(0);
  EXPECT_TRUE(ureq.contains("replace_labels")) << ureq.dump();
  EXPECT_EQ(ureq["description"], "");
  auto del = run.Run({"decision-model", "delete", id});
  EXPECT_EQ(del.out, "Decision model deleted: " + id + "\n");
  // Runs after the delete, so the lookup must fail, and the error names the ID that was asked for.
  auto gone = run.Run({"decision-model", "get", id});
  EXPECT_EQ(gone.err,
            "Error: failed to get decision model: decision model not found: " + id + "\n");
}

}  // namespace
}  // namespace velmora::testing
