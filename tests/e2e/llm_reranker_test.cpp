// `velmora llm ...` and `velmora reranker ...` end to end.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/models_test_util.h"
#include "standin/launch.h"

namespace velmora::testing {
namespace {

// The extra arguments go after the defaults, so a flag given twice takes the later value. For
// example, {"--provider-type", "vllm"} leaves openai in the list, but the command acts on vllm.
// This lets a case break one flag and keep the rest of the command valid.
std::vector<std::string> llmCreate(std::vector<std::string> extra) {
  std::vector<std::string> a = {"llm",
                                "create",
                                "--display-name",
                                "l",
                                "--provider-type",
                                "openai",
                                "--endpoint-url",
                                "https://api.example.test/v1",
                                "--model-identifier",
                                "gpt-4o"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(LLMRerankerE2E, LocalChecks) {
  ModelRun run;
  struct Case {
    std::vector<std::string> args;
    std::string error;
    // True when standard error must also carry the usage text. The same dialect error shows it for
    // llm create but not for reranker create.
    bool usage;
  };
  // Messages are compared exactly, which pins small details. The provider " openai" is upper-cased
  // but not trimmed, so the message has two spaces before OPENAI.
  const Case cases[] = {
      {llmCreate({"--display-name", ""}), "Error: display name is required (use --display-name)",
       true},
      {llmCreate({"--provider-type", " openai"}),
       "Error: invalid provider type:  OPENAI. Valid options: OPENAI, LITELLM_PROXY, "
       "OPEN_ROUTER, DASHSCOPE, VLLM, OLLAMA, LLAMA_CPP, CUSTOM_OPENAI_COMPATIBLE",
       true},
      {llmCreate({"--client-config", "[1]"}),
       "Error: invalid client-config JSON: expected a JSON object, got array", true},
      {llmCreate({"--provider-type", "vllm", "--dashscope-api-dialect", "OPENAI_COMPATIBLE"}),
       "Error: --dashscope-api-dialect is valid only with --provider-type DASHSCOPE", true},
      {llmCreate({"--supports-chat", "--no-supports-chat"}), "", true},
      {{"llm", "get", "nope"},
       "Error: invalid LLM ID format: invalid UUID format: invalid UUID length: 4",
       true},
      {{"llm", "update", "0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d", "--label", "a=b",
        "--label-strategy", "keep"},
       "Error: invalid label update strategy: keep (use 'replace' or 'merge')",
       true},
      {{"reranker", "list", "--format", "JSON"},
       "Error: format must be 'json', 'table', or 'compact'",
       true},
      {{"reranker", "create", "--display-name", "r", "--provider-type", "COHERE", "--endpoint-url",
        "https://api.example.test", "--model-identifier", "m", "--dashscope-api-dialect",
        "RERANK_COMPATIBLE_FLAT"},
       "Error: --dashscope-api-dialect is valid only with --provider-type DASHSCOPE",
       false},
  };
  for (const auto& c : cases) {
    auto r = run.Run(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << where;
    // An empty error leaves the wording unchecked, as for the two opposite chat flags; the status
    // and the usage text are still compared.
    if (!c.error.empty()) {
      // The message must be the last thing printed, whatever comes before it.
      EXPECT_TRUE(r.err.ends_with(c.error + "\n")) << where << "\n" << r.err;
    }
    // A connection message would mean that the arguments were checked too late.
    EXPECT_EQ(r.err.find("Failed to establish connection"), std::string::npos) << where;
    EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.usage) << where << "\n" << r.err;
  }
}

// The steps build on each other: two models are created, and the second one is then read, listed,
// updated and deleted.
TEST(LLMRerankerE2E, LLMRoundTrip) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");

  // A temperature of 0 and a flag set to false are easily mistaken for "not given", so both are
  // passed explicitly.
  auto c = run.Run(llmCreate(
      {"--supports-chat", "--sampling-temperature", "0", "--no-supports-function-calling"}));
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.out.starts_with("LLM created successfully!\n\nID:               ")) << c.out;
  EXPECT_NE(c.out.find("\nCapabilities:     Chat\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("\nModalities:       TEXT\n"), std::string::npos);
  auto req = RequestsOf(server, "CreateLLM").at(0);
  // The whole object is compared, so a dropped 0 fails the test, and so does a sampling parameter
  // nobody asked for.
  EXPECT_EQ(req["default_sampling_params"], nlohmann::json::parse(R"({"temperature": 0})"))
      << req.dump();
  EXPECT_EQ(
      req["capabilities"],
      nlohmann::json::parse(R"({"supports_chat": true, "supports_function_calling": false})"));

  // Without capability flags the command infers them from the model name and says so. The label
  // makes this the only model that the filtered list below can match.
  auto inferred = run.Run(llmCreate({"--sampling-temperature", "0.7", "--label", "env=dev"}));
  ASSERT_EQ(inferred.status, 0) << inferred.err;
  EXPECT_TRUE(
      inferred.out.ends_with("\nCapability Inference:\n"
                             "  ✓ Function Calling: true (detected from model family 'gpt-4')\n\n"))
      << inferred.out;
  // The padding belongs to the search text, so that id is the bare ID and can be used in later
  // commands.
  const std::string id = ValueAfter(inferred.out, "ID:               ");

  auto g = run.Run({"llm", "get", id});
  ASSERT_EQ(g.status, 0) << g.err;
  // A 0.7 held as a float and widened to double would print as 0.69999998..., which does not
  // match.
  EXPECT_NE(g.out.find("\"temperature\": 0.7"), std::string::npos) << g.out;

  auto table = run.Run({"llm", "list"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with(
      "ID                                   NAME                           PROVIDER             "
      "MODEL                          CONTEXT_LENGTH  CREATED             \n"))
      << table.out;
  EXPECT_TRUE(table.out.ends_with("\nTotal: 2 LLMs\n"));
  // The format name may be upper case here, while reranker list refuses JSON in LocalChecks.
  auto json = run.Run({"llm", "list", "-f", "JSON", "-l", "env=dev"});
  auto doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["llms"].size(), 1u) << json.out;
  auto bad = run.Run({"llm", "list", "--format", "xml"});
  // Starting at the last "Error:" skips any text printed before it. If there is none, substr
  // throws and the test fails.
  EXPECT_EQ(bad.err.substr(bad.err.rfind("Error:")),
            "Error: unsupported format 'xml': expected json, table, compact\n");

  // The strategy is accepted in mixed case, and the context length of 0 must reach the server as a
  // value.
  auto u = run.Run({"llm", "update", id, "--label", "team=x", "--label-strategy", "Merge",
                    "--max-context-length", "0"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "LLM updated successfully!\nID: " + id +
                       "\nName: l\nProvider: LLM_PROVIDER_TYPE_OPENAI\nModel: gpt-4o\n");
  auto ureq = RequestsOf(server, "UpdateLLM").at(0);
  EXPECT_TRUE(ureq.contains("merge_labels"));
  // A missing key would read as null, which is not equal to 0, so this also proves that the field
  // was sent.
  EXPECT_EQ(ureq["max_context_length"], 0);
  // Settings without a flag stay out of the request, so the update does not touch them.
  EXPECT_FALSE(ureq.contains("capabilities") || ureq.contains("default_sampling_params"));

  auto d = run.Run({"llm", "delete", id});
  EXPECT_EQ(d.out, "LLM " + id + " deleted successfully!\n");
  auto gone = run.Run({"llm", "get", id});
  EXPECT_EQ(gone.err.substr(gone.err.rfind("Error:")), "Error: LLM not found: " + id + "\n");
}

TEST(LLMRerankerE2E, RerankerRoundTrip) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  // The key comes from the environment with blanks around it; the request must hold "co-secret"
  // without them, and the output must not show it at all.
  auto c = run.Run({"reranker", "create", "--display-name", "r", "--provider-type", "cohere",
                    "--endpoint-url", "https://api.example.test", "--model-identifier", "m",
                    "--modalities", "image,text", "--label", "env=dev"},
                   "", {{"VELMORA_CRED_API_KEY", " co-secret "}, {"TZ", "UTC"}});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("\nProvider Type:    COHERE\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("\nLabels:           env=dev\nCreated:          "), std::string::npos);
  EXPECT_EQ(c.out.find("co-secret"), std::string::npos);
  auto req = RequestsOf(server, "CreateReranker").at(0);
  EXPECT_EQ(req["credentials"]["api_key"]["inline_secret"], "co-secret");
  // The order given on the command line is kept: image, then text.
  EXPECT_EQ(req["supported_modalities"],
            nlohmann::json::parse(R"(["MODALITY_IMAGE", "MODALITY_TEXT"])"));
  const std::string id = ValueAfter(c.out, "ID:               ");

  auto l = run.Run({"reranker", "list", "--format", "compact"});
  // Compact output has no header, so the first line is already a row, with tabs between its
  // fields.
  EXPECT_TRUE(l.out.starts_with(id + "\tr\tCOHERE\t")) << l.out;
  auto u = run.Run({"reranker", "update", id, "--label", "a=b", "--label-strategy", "Replace"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_TRUE(u.out.starts_with("Reranker " + id +
                                " updated successfully\n\nUpdated reranker "
                                "details:\n{"))
      << u.out;
  EXPECT_TRUE(RequestsOf(server, "UpdateReranker").at(0).contains("merge_labels"));
  auto d = run.Run({"reranker", "delete", id});
  EXPECT_EQ(d.out, "Reranker " + id + " deleted successfully\n");
}

}  // namespace
}  // namespace velmora::testing
