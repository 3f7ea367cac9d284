// `velmora decision-model decide` end to end: the request document's checks
// before any connection, and one decision through the stand-in.
#include <gtest/gtest.h>

#include "e2e/models_test_util.h"

namespace velmora::testing {
namespace {

constexpr const char* kModel = "2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13";
constexpr size_t kCap = 64u << 20;

TEST(DecideE2E, DocumentChecksComeBeforeAnyConnection) {
  ModelRun run;  // nothing listens
  TempDir dir;
  // Exactly at the cap passes the size check and fails on its unknown member.
  std::string atCap = R"({"bogus":")";
  atCap += std::string(kCap - atCap.size() - 2, 'x') + "\"}";
  WriteFile(dir / "at-cap.json", atCap);
  WriteFile(dir / "over-cap.json", std::string(kCap + 1, ' '));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {{kModel, "--input", "-"}, R"({"decisionModelId":"x"})",
       "Error: remove decisionModelId from the request JSON; pass the decision model UUID after "
       "'decide'\n"},
      {{kModel, "--input", "-"}, R"({"decision_model_id":"x","decisionModelId":"y"})",
       "Error: remove decisionModelId from the request JSON; pass the decision model UUID after "
       "'decide'\n"},
      {{kModel, "--input", "-"}, R"({"state":{"objectValue":{"fields":{"decisionModelId":{"text":"k"}}}},"bogus":1})",
       "Error: invalid request JSON: bogus: Cannot find field.\n"},
      {{kModel, "--input", "-"}, R"({"state":{"txt":"a"}})",
       "Error: invalid request JSON: (state) txt: Cannot find field.\n"},
      {{kModel, "--input", "-"}, "",
       "Error: invalid request JSON: parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal\n"},
      {{kModel, "--input", "-"}, "[]",
       "Error: invalid request JSON: the request must be a JSON object\n"},
      {{kModel, "--input", "-"}, "null",
       "Error: invalid request JSON: the request must be a JSON object\n"},
      {{kModel, "--input", "-"}, R"({"state":)" + std::string(600, '[') + std::string(600, ']') + "}",
       "Error: invalid request JSON: nesting deeper than 512 levels\n"},
      {{kModel, "--input", "-"}, R"({"state":{"text":"a","jsonValue":"1"}})",
       "Error: invalid request JSON: (state) text: another member of content is already "
       "set\n"},
      {{kModel, "--input", dir / "over-cap.json"}, "",
       "Error: request JSON exceeds 64 MiB; reduce the input size\n"},
      {{kModel, "--input", dir / "at-cap.json"}, "",
       "Error: invalid request JSON: bogus: Cannot find field.\n"},
      {{"nope", "--input", dir / "missing.json"}, "",
       "Error: decision model ID must be a UUID: invalid UUID format: invalid UUID length: 4"},
      {{kModel, "--input", dir / "missing.json"}, "",
       "Error: cannot open the request file: open " + (dir / "missing.json") +
           ": no such file or directory"},
      {{kModel, "--input", "-", "--timeout", "-1s"}, "{}",
       "Error: --timeout must be zero or a positive duration, such as 30s"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"decision-model", "decide"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run.Run(args, c.input);
    std::string where = ::testing::PrintToString(c.args) + " " + c.input.substr(0, 60);
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, "") << where;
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
  const std::string doc =
      R"({"state":{"text":"hello"},"questions":{"friendly":{"noul":{)"
      R"("true_criterion":{"text":"friendly"},"falseCriterion":{"text":"unfriendly"}}}}})";
  auto r = run.Run({"decision-model", "decide", kModel, "--input", "-", "--timeout", "0"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"model\": \"seno-small\"\n}\n");
  auto req = RequestsOf(server, "Decide").at(0);
  EXPECT_EQ(req["state"]["text"], "hello");
  EXPECT_EQ(req["questions"]["friendly"]["noul"]["true_criterion"]["text"], "friendly");
  EXPECT_EQ(req["decision_model_id"], "LH6fQVs9So6cFg9NK2qOEw==");

  standin::StandIn limited({.scenario = R"({"methods": {
      "velmora.v1.DecisionModelService/Decide": {"code": 8, "message": "slow down",
                                                 "headers": {"retry-after": "30"}}}})"});
  ASSERT_TRUE(limited.ok()) << limited.error();
  run.server = limited.url("http");
  auto rl = run.Run({"decision-model", "decide", kModel, "--input", "-"}, doc);
  EXPECT_EQ(rl.status, 1);
  EXPECT_EQ(rl.err, "Error: failed to request decisions from decision model: rate limit exceeded; "
                    "retry after 30s\n");
  EXPECT_EQ(RequestsOf(limited, "Decide").size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
