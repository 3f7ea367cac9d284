// A server text that quotes a secret the command sent (a provider key, an
// enrollment token, the API key) shows "[REDACTED]" in its place, before it is
// escaped, stored or printed: the secrets here hold a control character and a
// quote, which the escaping would otherwise change past recognition.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/models_test_util.h"

namespace velmora::testing {
namespace {

constexpr const char* kID = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
const std::string kProviderKey = "sk-SECRET'123\x01tail";

// No trace of the key in the text: neither as sent nor in an escaped form.
void expectNoSecret(const std::string& text, const std::string& where) {
  for (const char* part : {"SECRET", "x01tail", "u0001tail"}) {
    EXPECT_EQ(text.find(part), std::string::npos) << where << "\n" << text;
  }
}

standin::StandIn failing(const std::string& method, const std::string& message) {
  return standin::StandIn(
      {.scenario = nlohmann::json{{"methods",
                                   {{"velmora.v1." + method, {{"code", 3}, {"message", message}}}}}}
                       .dump()});
}

TEST(SecretRedaction, ProviderKeyQuotedByTheServer) {
  const std::string id = kID;
  struct Case {
    std::string method;
    std::vector<std::string> args;
  } cases[] = {
      {"EmbedderService/CreateEmbedder",
       {"embedder", "create", "--display-name", "e", "--provider-type", "openai",
        "--endpoint-url", "https://api.example.test", "--model-identifier", "m",
        "--dimensionality", "8"}},
      {"EmbedderService/UpdateEmbedder", {"embedder", "update", id}},
      {"LLMService/CreateLLM",
       {"llm", "create", "--display-name", "l", "--provider-type", "openai", "--endpoint-url",
        "https://api.example.test/v1", "--model-identifier", "gpt-4o"}},
      {"LLMService/UpdateLLM", {"llm", "update", id}},
      {"RerankerService/CreateReranker",
       {"reranker", "create", "--display-name", "r", "--provider-type", "cohere",
        "--endpoint-url", "https://api.example.test", "--model-identifier", "m"}},
      {"RerankerService/UpdateReranker", {"reranker", "update", id}},
      {"DecisionModelService/CreateDecisionModel",
       {"decision-model", "create", "--display-name", "d", "--provider", "seno",
        "--endpoint-url", "http://127.0.0.1:8700", "--model", "m", "--configuration", "{}"}},
      {"DecisionModelService/UpdateDecisionModel", {"decision-model", "update", id}},
  };
  for (auto& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    auto server = failing(c.method, "bad key {api_key} (was {api_key})");
    ASSERT_TRUE(server.ok()) << server.error();
    ModelRun run;
    run.server = server.url("http");
    c.args.insert(c.args.end(), {"--cred-api-key", "-"});
    auto r = run.Run(c.args, kProviderKey + "\n");
    EXPECT_EQ(r.status, 1) << where << "\n" << r.err;
    EXPECT_NE(r.err.find("bad key [REDACTED] (was [REDACTED])"), std::string::npos)
        << where << "\n"
        << r.err;
    expectNoSecret(r.out + r.err, where);
  }
}

TEST(SecretRedaction, EnrollmentTokenAndAPIKeyQuotedByTheServer) {
  const std::string token = "vxe_SECRET'tok\x01tail";
  {
    auto server = failing("UserService/CompleteUserEnrollment", "unknown token " + token);
    ASSERT_TRUE(server.ok()) << server.error();
    ModelRun run;
    run.server = server.url("http");
    auto r = run.Run({"user", "enroll", "--token", "-"}, token + "\n",
                     {{"VELMORA_API_KEY", std::nullopt}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("unknown token [REDACTED]"), std::string::npos) << r.err;
    expectNoSecret(r.out + r.err, "user enroll");
  }
  {
    // A header value holds no control character.
    const std::string apiKey = "vk_SECRET'key-tail";
    auto server = failing("SpaceService/ListSpaces", "no such key: " + apiKey);
    ASSERT_TRUE(server.ok()) << server.error();
    ModelRun run;
    run.server = server.url("http");
    auto r = run.Run({"space", "list"}, "", {{"VELMORA_API_KEY", apiKey}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no such key: [REDACTED]"), std::string::npos) << r.err;
    expectNoSecret(r.out + r.err, "space list");
  }
}

TEST(SecretRedaction, QuickstartKeyWithAControlCharacter) {
  const std::string key = "sk-or-v1-SECRET'ctl\x01tail";
  standin::StandIn server({.scenario = R"({"seed": {"role_assignments": [{
      "role_assignment_id": "0b5c1d6e-0000-4000-8000-000000000001",
      "principal_id": "Wh0AAAAAQACAAAAAAAAAAQ==", "role": "BUILT_IN_ROLE_ROOT",
      "assigned_resource": {"instance": {}}}]},
      "methods": {"velmora.v1.LLMService/CreateLLM":
                  {"code": 3, "message": "bad credentials {api_key}"}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir home;
  auto r = RunProcess({BuiltProgram("velmora"), "--server", server.url("http"), "system",
                       "quickstart", "--provider", "open-router", "--yes", "--output", "json"},
                      {.env = {{"VELMORA_HOME_DIR", home.path()},
                               {"VELMORA_API_KEY", "server-key"},
                               {"VELMORA_CRED_API_KEY", key},
                               {"VELMORA_PROFILE", std::nullopt},
                               {"NO_COLOR", "1"}}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("bad credentials [REDACTED]"), std::string::npos) << r.out;
  expectNoSecret(r.out + r.err, "quickstart");
  int receipts = 0;
  for (auto& e : std::filesystem::directory_iterator(home / "quickstart")) {
    if (e.path().extension() != ".json") continue;
    ++receipts;
    const std::string receipt = ReadFile(e.path());
    EXPECT_NE(receipt.find("[REDACTED]"), std::string::npos) << receipt;
    expectNoSecret(receipt, "receipt");
  }
  EXPECT_EQ(receipts, 1);
}

}  // namespace
}  // namespace velmora::testing
