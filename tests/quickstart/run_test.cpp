/*
 * The tests build a run with NewRun from a server URL, a Plan and injected ID and clock sources,
 * then inspect its four steps. The same kind of run is encoded to JSON text and decoded again,
 * which must give back an equal value. Two further tests cover how an error code is found through
 * wrapped errors and which label value marks a quick-start resource.
 */
#include "quickstart/run.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quickstart/receipts.h"

namespace velmora::quickstart {
namespace {

// A constant ID and clock make labels, descriptions and timestamps exact. Each test gets its own
// fixture object, so one may replace a source without affecting the others.
class NewRunTest : public ::testing::Test {
 protected:
  RunSources fixed_{
      .newID = [] { return Result<std::string>("0b8a3c52-6f0e-4d5c-9a57-3f1e2d4c5b6a"); },
      .now =
          [] {
            // Seconds, then nanoseconds: 120000000 is 0.12 s, which the JSON test expects as
            // "00:00:00.12Z" with the trailing zeros dropped.
            return base::Timestamp{1765843200, 120000000};
          }};  // 2025-12-16
};

TEST_F(NewRunTest, PlansFourStepsFromTheRecipe) {
  // Each input needs normalizing: the host gains https, turns lower-case and loses its slash, the
  // provider turns upper-case, and the blank name is replaced by the default.
  auto run = NewRun("LOCALHOST:9090/", Plan{"gemini", "  ", true}, fixed_);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->ServerURL, "https://localhost:9090");
  EXPECT_EQ(run->Plan, (Plan{"GEMINI", "My first space", true}));
  EXPECT_EQ(run->Phase, "planned");
  ASSERT_EQ(run->Steps.size(), 4u);
  EXPECT_EQ(run->Steps[0].Status, "planned");
  EXPECT_EQ(run->Steps[0].Spec.Labels.at("velmora.cli/quick-start-run"), run->ID);
  EXPECT_EQ(run->Steps[0].Spec.Description, "Set up by Quick start on 2025-12-16");
  // Gemini offers no LLM or reranker: those steps hold only their kind.
  for (int i : {1, 2}) {
    EXPECT_EQ(run->Steps[i].Status, "unavailable");
    EXPECT_EQ(run->Steps[i].Spec, Spec{.Kind = std::string(Kinds[i])});
  }
  EXPECT_EQ(run->Steps[3].Spec.Name, "My first space");
  EXPECT_TRUE(validateRun(*run));
}

TEST_F(NewRunTest, SkipsTheSpaceAndReportsBadInput) {
  auto run = NewRun("https://h", Plan{"openai", "x", false}, fixed_);
  ASSERT_TRUE(run);
  // Declining the space keeps its step in place, so index 3 means the space in either case.
  EXPECT_EQ(run->Steps[3].Status, "skipped");
  EXPECT_EQ(NewRun("ftp://h", Plan{"openai", "x", true}, fixed_).error().message(),
            "Velmora server URL must use http or https");
  EXPECT_EQ(NewRun("https://h", Plan{"anthropic", "x", true}, fixed_).error().message(),
            "unsupported provider; choose openai, openrouter, gemini, jina, cohere, voyage, or "
            "dashscope");
  // The source's own error must survive behind the text that says what was being attempted.
  fixed_.newID = [] { return Result<std::string>(Fail("no entropy")); };
  EXPECT_EQ(NewRun("https://h", Plan{"openai", "x", true}, fixed_).error().message(),
            "allocate quick-start run ID: no entropy");
}

// The JSON form: key order, omitted empties, escapes and timestamps.
TEST_F(NewRunTest, JSONFormKeepsOrderAndOmitsEmpties) {
  auto run = NewRun("https://h", Plan{"gemini", "a<b>&c", true}, fixed_);
  ASSERT_TRUE(run);
  // Emptied so that the search for "warnings" below proves that an empty list is left out.
  run->Warnings.clear();
  const std::string text = EncodeRun(*run);
  EXPECT_NE(text.find("\"spaceName\": \"a\\u003cb\\u003e\\u0026c\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"startedAt\": \"2025-12-16T00:00:00.12Z\""), std::string::npos) << text;
  EXPECT_EQ(text.find("warnings"), std::string::npos);
  // The unavailable LLM step: only kind and an empty name in its spec, and
  // the false flags written.
  EXPECT_NE(text.find(R"({
      "kind": "llm",
      "spec": {
        "kind": "llm",
        "name": ""
      },
      "status": "unavailable",
      "createdByRun": false,
      "keyVerified": false
    })"),
            std::string::npos)
      << text;
  const auto keys = RunToJSON(*run);
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  // This compares the order of the keys and not just their presence, so the JSON type must keep
  // insertion order.
  EXPECT_EQ(order, (std::vector<std::string>{"version", "runId", "serverUrl", "plan", "startedAt",
                                             "updatedAt", "phase", "steps"}));

  auto back = DecodeRunJSON(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *run);
}

// Wrapping adds context to the message without hiding the code: codeOf looks through to the API
// error inside. An error with no API error in it gives "unknown".
TEST(CodeOfTest, FindsTheInnermostAPIError) {
  Error inner = MakeAPIError("conflict", Error("already exists"));
  EXPECT_EQ(inner.message(), "already exists");
  EXPECT_EQ(codeOf(inner), "conflict");
  EXPECT_EQ(codeOf(Error::Wrap("create embedder", inner)), "conflict");
  EXPECT_EQ(codeOf(Error("plain")), "unknown");
}

// The key's presence is not enough; its value must be exactly "v1".
TEST(LabelTest, OnlyV1IsTheMarker) {
  EXPECT_TRUE(HasQuickStartLabel({{"velmora.console/quick-start", "v1"}}));
  EXPECT_FALSE(HasQuickStartLabel({{"velmora.console/quick-start", "v2"}}));
  EXPECT_FALSE(HasQuickStartLabel({{"velmora.console/quick-start", ""}}));
  EXPECT_FALSE(HasQuickStartLabel({}));
}

}  // namespace
}  // namespace velmora::quickstart
