// A create whose reply holds nothing at all, or a record without its
// identifier, fails with the family's "empty response" error, status 1 and
// no output, instead of printing a record with invalid IDs as a success.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kOther = "22222222-3333-4444-8555-666666666666";

TEST(EmptyCreateReplies, FailAsEmptyResponses) {
  struct Case {
    // Serves twice: with the package name in front it is the scenario's key, and the part after
    // the slash is the name used to look up the recorded calls.
    const char* method;  // Service/Method
    std::vector<std::string> args;
    // Holds the message alone; the "Error: " prefix and the newline are added where it is
    // compared.
    std::string error;
    // A reply that holds something, but no identifier for the record.
    nlohmann::json without_id;
  };
  const std::string model = "--endpoint-url=http://model.test";
  // The arguments have to pass the local checks, since a command refused early would never see the
  // scripted reply. The LLM and log policy replies wrap their record in an outer field, so there
  // the outer object is filled and only the inner record lacks its identifier. The wording of the
  // decision-model error differs from the others.
  const Case cases[] = {
      {"SpaceService/CreateSpace",
       {"space", "create", "--name", "s", "--embedder-id", kOther},
       "create space returned an empty response",
       nlohmann::json{{"name", "x"}}},
      {"EmbedderService/CreateEmbedder",
       {"embedder", "create", "--display-name", "e", model, "--model-identifier", "m",
        "--provider-type", "openai", "--dimensionality", "3"},
       "create embedder returned an empty response",
       nlohmann::json{{"displayName", "x"}}},
      {"LLMService/CreateLLM",
       {"llm", "create", "--display-name", "l", model, "--model-identifier", "m", "--provider-type",
        "openai"},
       "create LLM returned an empty response",
       nlohmann::json{{"llm", {{"displayName", "x"}}}}},
      {"RerankerService/CreateReranker",
       {"reranker", "create", "--display-name", "r", model, "--model-identifier", "m",
        "--provider-type", "cohere"},
       "create reranker returned an empty response",
       nlohmann::json{{"displayName", "x"}}},
      {"ExtensionService/CreateExtension",
       {"extension", "create", "--display-name", "x", "--file", "ext.jar"},
       "create extension returned an empty response",
       nlohmann::json{{"displayName", "x"}}},
      {"MemoryService/CreateMemory",
       {"memory", "create", "--space-id", kSpace, "--content", "hello"},
       "create memory returned an empty response",
       nlohmann::json{{"metadata", nlohmann::json::object()}}},
      {"DecisionModelService/CreateDecisionModel",
       {"decision-model", "create", "--display-name", "d", "--provider", "seno", "--endpoint-url",
        "http://localhost:8700", "--model", "seno-small"},
       "server returned an empty response to decision-model create",
       nlohmann::json{{"displayName", "x"}}},
      {"ServiceIdentityService/CreateServiceIdentity",
       {"service-identity", "create", "-n", "svc"},
       "create service identity returned an empty response",
       nlohmann::json{{"displayName", "x"}}},
      {"UserService/CreateUser",
       {"user", "create", "--email", "pat@x.test"},
       "create user returned an empty response",
       nlohmann::json{{"email", "pat@x.test"}}},
      {"AccessPolicyService/CreateAuthorizationGrant",
       {"access-policy", "grant", "create", "--principal", kOther, "--operation", "READ_SPACE",
        "--selector", "EXACT", "--resource-kind", "SPACE", "--resource-id", kSpace},
       "create authorization grant returned an empty response",
       nlohmann::json{{"createdAt", "2026-01-02T03:04:05Z"}}},
      {"AdminService/CreateRetrieveMemoryLogPolicy",
       {"system", "retrieve-log-policy", "create", "--display-name", "p", "--space-id", kSpace},
       "create RetrieveMemory log policy returned an empty response",
       nlohmann::json{{"policy", {{"displayName", "p"}}}}},
      {"AccessPolicyService/AssignRole",
       {"space", "access", "role", "assign", kSpace, "--principal", kOther, "--role",
        "SPACE_ADMIN"},
       "assign role returned an empty response",
       nlohmann::json{{"assignedAt", "2026-01-02T03:04:05Z"}}},
  };
  // Commands run in this directory, which lets the extension case name its file as plain
  // "ext.jar".
  TempDir work;
  // The space after \x04 is needed: a hex escape takes in each hex digit that follows, so an "a"
  // directly after it would become part of the same character.
  WriteFile(work.path() + "/ext.jar", "PK\x03\x04 a jar");
  // An empty reply, then a record that holds a field but no identifier.
  for (const bool with_field : {false, true}) {
    // Replies for the whole table are collected first, so that one server can answer each command
    // of the round.
    nlohmann::json methods;
    for (const Case& c : cases) {
      // Indexing a JSON value with a new key creates the entry, so the nested objects need no
      // setup. A full key reads "velmora.v1.SpaceService/CreateSpace".
      methods[std::string("velmora.v1.") + c.method]["reply"] =
          with_field ? c.without_id : nlohmann::json::object();
    }
    // A new server for each round also starts with no recorded calls, which is why the count below
    // is one per method and not two in the second round.
    standin::StandIn server({.scenario = nlohmann::json{{"methods", methods}}.dump()});
    ASSERT_TRUE(server.ok()) << server.error();
    MemoryRun run{.server = server.url("http")};
    for (const Case& c : cases) {
      const std::string which = std::string(c.method) + (with_field ? " without ID" : " empty");
      auto r = run.Run(c.args, "", {}, work.path());
      EXPECT_EQ(r.status, 1) << which << "\n" << r.out;
      EXPECT_EQ(r.out, "") << which;
      EXPECT_EQ(r.err, "Error: " + c.error + "\n") << which;
      // For "SpaceService/CreateSpace" the slash is at index 12, so the text from 13 on is
      // "CreateSpace".
      const std::string method = std::string(c.method).substr(std::string(c.method).find('/') + 1);
      // One call and no more: an empty reply must not make the command try again, as a repeated
      // create could leave a second record on a real server.
      EXPECT_EQ(CallsOf(server, method).size(), 1u) << which;
    }
  }
}

// An API key created with its one-time credential but without its
// identifier is as empty as any other create's record.
TEST(EmptyCreateReplies, AnAPIKeyWithoutItsIdentifier) {
  nlohmann::json methods;
  // The reply does contain a usable secret, so a check for an empty message alone would let it
  // through. The missing part is the key's identifier.
  methods["velmora.v1.ApiKeyService/CreateApiKey"]["reply"] = {
      {"apiKeyMetadata", {{"keyPrefix", "vx_A"}}}, {"rawApiKey", "vx_secret"}};
  standin::StandIn server({.scenario = nlohmann::json{{"methods", methods}}.dump()});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  // The output format must not matter, because the check has to come before any printing. Since
  // both streams are compared in full, the secret cannot slip out in either.
  for (const char* format : {"table", "json", "simple"}) {
    auto r = run.Run({"apikey", "create", "-f", format});
    EXPECT_EQ(r.status, 1) << format << "\n" << r.out;
    EXPECT_EQ(r.out, "") << format;
    EXPECT_EQ(r.err, "Error: create API key returned an empty response\n") << format;
  }
  // The three formats share one server, so the calls add up to three, one for each run.
  EXPECT_EQ(CallsOf(server, "CreateApiKey").size(), 3u);
}

// An enrollment created without its identifier, or without its credential,
// is not printed as created.
TEST(EmptyCreateReplies, AnEnrollmentWithoutItsIdentifierOrCredential) {
  const nlohmann::json enrollment = {{"enrollmentId", kOther}, {"userId", kOther}};
  // In turn, the replies lack the enrollment as a whole, only its identifier, and only the
  // credential. Each has to be refused with the same message, since an enrollment is of use only
  // with both parts.
  const nlohmann::json replies[] = {
      {{"enrollmentToken", "vxe_credential"}},
      {{"enrollment", {{"userId", kOther}}}, {"enrollmentToken", "vxe_credential"}},
      {{"enrollment", enrollment}},
  };
  for (const nlohmann::json& reply : replies) {
    nlohmann::json methods;
    methods["velmora.v1.UserService/CreateUserEnrollment"]["reply"] = reply;
    // The scenario is handed over when the server is constructed, so each reply gets a server of
    // its own.
    standin::StandIn server({.scenario = nlohmann::json{{"methods", methods}}.dump()});
    ASSERT_TRUE(server.ok()) << server.error();
    MemoryRun run{.server = server.url("http")};
    auto r = run.Run({"user", "enrollment", "create", kOther});
    EXPECT_EQ(r.status, 1) << reply.dump() << "\n" << r.out;
    EXPECT_EQ(r.out, "") << reply.dump();
    EXPECT_EQ(r.err,
              "Error: create user enrollment response omitted its enrollment or credential\n")
        << reply.dump();
  }
}

}  // namespace
}  // namespace velmora::testing
