// The quick start's server client against the stand-in: the calls it makes,
// the codes its failures carry, paging, permissions, stored keys and probes.
#include "quickstart/client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/context.h"
#include "quickstart/recipes.h"
#include "standin/launch.h"
#include "velmora/v1/ping.pb.h"

namespace velmora::quickstart {
namespace {

using nlohmann::json;

constexpr const char* kRootSeed = R"("role_assignments": [{
    "role_assignment_id": "0b5c1d6e-0000-4000-8000-000000000001",
    "principal_id": "Wh0AAAAAQACAAAAAAAAAAQ==", "role": "BUILT_IN_ROLE_ROOT",
    "assigned_resource": {"instance": {}}}])";

// A well-formed ID that no scenario here seeds: it passes the format check, so it serves both for
// lookups that find nothing and for cases that must fail on something other than the ID.
constexpr const char* kMissingID = "3f2a0c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

class ClientTest : public ::testing::Test {
 protected:
  // Records a test failure and returns null when no client can be made, so a caller can stop with
  // ASSERT_NE instead of using it.
  std::unique_ptr<Client> connect(const standin::StandIn& s) {
    auto c = newQuickstartRPCClient(s.url("http"), "server-key", {});
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  // The requests sent to one method, oldest first. Matching on the slash and the name leaves the
  // service out, and the slash keeps a longer method name with the same ending from matching.
  static std::vector<json> calls(const standin::StandIn& s, const std::string& method) {
    std::vector<json> out;
    for (auto& r : s.Records()) {
      if (r.value("method", "").ends_with("/" + method)) out.push_back(r["request"]);
    }
    return out;
  }

  static Spec embedderSpec() {
    auto recipe = GetRecipe("OPENAI");
    EXPECT_TRUE(recipe.has_value());
    return recipe ? recipe->Embedder : Spec{};
  }

  // Carries no time limit of its own; a test that needs one derives it with WithTimeout.
  // GoogleTest builds a new fixture object for every test, so nothing carries over.
  net::Context ctx;
};

TEST_F(ClientTest, WithoutServerKeyFailsBeforeConnecting) {
  // The error must be the missing key itself. A client that tried the address first could report a
  // connection failure instead.
  auto c = newQuickstartRPCClient("http://127.0.0.1:1", "", {});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrNoServerKey)) << c.error().message();
}

TEST_F(ClientTest, CreateGetReadKeyPingDeleteRoundTrip) {
  standin::StandIn s;
  ASSERT_TRUE(s.ok()) << s.error();
  auto c = connect(s);
  ASSERT_NE(c, nullptr);
  const std::string id = "7d4e2a10-1b2c-4d3e-8f40-5a6b7c8d9e01";
  Spec spec = embedderSpec();
  // A label the recipe did not set, to show that the caller's labels reach the server and come
  // back with the created resource.
  spec.Labels[std::string(kRunLabel)] = "run";
  auto made = c->Create(ctx, spec, id, "sk-provider");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->ID, id);
  EXPECT_EQ(made->Name, spec.Name);
  EXPECT_EQ(made->Labels.at(std::string(kRunLabel)), "run");

  auto got = c->Get(ctx, kKindEmbedder, id);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Model, spec.Model);

  auto key = c->ReadKey(ctx, kKindEmbedder, id);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // The result holds an optional: a call can succeed and still find no key, so both layers are
  // opened here.
  EXPECT_EQ(key->value_or(""), "sk-provider");

  auto probe = c->Ping(ctx, kKindEmbedder, id);
  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  EXPECT_EQ(probe->Status, "ok");

  ASSERT_TRUE(c->Delete(ctx, kKindEmbedder, id).has_value());
  auto gone = c->Get(ctx, kKindEmbedder, id);
  ASSERT_FALSE(gone.has_value());
  // The failed lookup proves that the delete took effect on the server, not only that the call
  // returned without an error.
  EXPECT_EQ(codeOf(gone.error()), kCodeNotFound);

  // Every call carried the server key; the plain get asked for no credentials.
  for (auto& r : s.Records()) EXPECT_EQ(r["metadata"]["x-api-key"][0], "server-key");
  auto gets = calls(s, "GetEmbedder");
  // Three, because ReadKey is a GetEmbedder call too: the plain get, the key read, and the get
  // after the delete. Index 1 is therefore the one that must ask for credentials.
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_FALSE(gets[0].value("include_credentials", false));
  EXPECT_TRUE(gets[1].value("include_credentials", false));
  auto pings = calls(s, "PingOnce");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].value("target_type_hint", ""), "TARGET_TYPE_EMBEDDER");
  // An embedder ping leaves the timeout to the server, unlike the LLM ping tested further down,
  // which sends one.
  EXPECT_FALSE(pings[0].contains("timeout_ms"));
}

TEST_F(ClientTest, FailuresCarryTheirCodes) {
  // The numbers are gRPC status codes: 8 resource exhausted, 6 already exists, 7 permission
  // denied, 16 unauthenticated, 14 unavailable. Each reply serves one call, so the list of
  // expected codes below has to keep the same order.
  standin::StandIn s({.scenario = R"({"methods": {
    "velmora.v1.EmbedderService/CreateEmbedder": [
      {"times": 1, "code": 8, "message": "quota", "headers": {"retry-after": "30"}},
      {"times": 1, "code": 6, "message": "exists"},
      {"times": 1, "code": 7, "message": "no"},
      {"times": 1, "code": 16, "message": "who"},
      {"times": 1, "code": 14, "message": "down"}],
    "velmora.v1.EmbedderService/ListEmbedders": {"delay_ms": 3000}}})"});
  ASSERT_TRUE(s.ok()) << s.error();
  auto c = connect(s);
  ASSERT_NE(c, nullptr);
  const Spec spec = embedderSpec();
  for (std::string_view want :
       {kCodeRejected, kCodeConflict, kCodePermissionDenied, kCodeUnauthenticated, kCodeUnknown}) {
    auto start = std::chrono::steady_clock::now();
    auto r = c->Create(ctx, spec, "7d4e2a10-1b2c-4d3e-8f40-5a6b7c8d9e02", "sk-x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(codeOf(r.error()), want) << r.error().message();
    // A rate-limited call is not retried, however long the server asks to wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Five creates, five requests: none of the failures was retried, not even the unavailable one. A
  // retry would also have used up the next scripted reply.
  EXPECT_EQ(calls(s, "CreateEmbedder").size(), 5u);

  auto missing = c->Get(ctx, kKindEmbedder, kMissingID);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(codeOf(missing.error()), kCodeNotFound);
  EXPECT_TRUE(missing.error().message().starts_with("failed to get embedder: "))
      << missing.error().message();
  EXPECT_NE(missing.error().message().find(kMissingID), std::string::npos);

  // A call that outlives its limit counts as an unknown outcome.
  auto listed = c->List(ctx.WithTimeout(std::chrono::milliseconds(200)), kKindEmbedder);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(codeOf(listed.error()), kCodeUnknown);
}

TEST_F(ClientTest, RefusesBeforeAnyCall) {
  standin::StandIn s;
  ASSERT_TRUE(s.ok()) << s.error();
  auto c = connect(s);
  ASSERT_NE(c, nullptr);
  // text is the start the message must have, not the whole of it. code is compared with the
  // literal word, which pins the strings behind the constants.
  struct Case {
    const char* what;
    std::function<Error()> run;
    std::string text;
    std::string code;
  };
  // Brings results of different types down to one Error. A call that wrongly succeeds becomes "no
  // error", which matches none of the expected texts.
  auto err = [](auto r) { return r.has_value() ? Error("no error") : r.error(); };
  const std::string valid = kMissingID;
  // The last case is wrong twice, with a malformed ID and a kind that has no key. The ID message
  // must win, which fixes the order of the two checks.
  std::vector<Case> cases = {
      {"create without ID", [&] { return err(c->Create(ctx, embedderSpec(), "", "k")); },
       "quickstart requires a recorded resource ID before creation", "rejected"},
      {"key of a space", [&] { return err(c->ReadKey(ctx, kKindSpace, valid)); },
       "space does not support provider credentials", "unknown"},
      {"ping of a space", [&] { return err(c->Ping(ctx, kKindSpace, valid)); },
       "space does not support a provider ping", "unknown"},
      {"list of a kind", [&] { return err(c->List(ctx, "memory")); },
       "unsupported quickstart resource kind \"memory\"", "unknown"},
      {"bad ID first", [&] { return err(c->ReadKey(ctx, kKindSpace, "nope")); },
       "invalid UUID format", "unknown"},
  };
  for (const auto& tc : cases) {
    Error e = tc.run();
    EXPECT_TRUE(e.message().starts_with(tc.text)) << tc.what << ": " << e.message();
    EXPECT_EQ(codeOf(e), tc.code) << tc.what;
  }
  // Nothing reached the server: all the refusals above were made by the client alone.
  EXPECT_TRUE(s.Records().empty());
}

TEST_F(ClientTest, PermissionsAnswerKindByKind) {
  {
    // kRootSeed is a bare member without its outer braces, so it has to be wrapped in a seed
    // object here. It makes the caller root, which is why all kinds come out as allowed.
    standin::StandIn s({.scenario = std::string("{\"seed\": {") + kRootSeed + "}}"});
    ASSERT_TRUE(s.ok()) << s.error();
    auto c = connect(s);
    auto p = c->Permissions(ctx);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    for (auto kind : Kinds) EXPECT_TRUE(p->at(std::string(kind))) << kind;
    auto sent = calls(s, "CheckAuthorizations");
    // One request carries the checks for all four kinds.
    ASSERT_EQ(sent.size(), 1u);
    std::vector<std::string> ops;
    for (auto& check : sent[0]["checks"]) {
      ops.push_back(check["operation"]);
      EXPECT_TRUE(check["target"].contains("instance"));
    }
    // The order is part of the contract: decisions carry no name and are matched to the checks by
    // position.
    EXPECT_EQ(ops, (std::vector<std::string>{"ACCESS_POLICY_OPERATION_CREATE_EMBEDDER",
                                             "ACCESS_POLICY_OPERATION_CREATE_LLM",
                                             "ACCESS_POLICY_OPERATION_CREATE_RERANKER",
                                             "ACCESS_POLICY_OPERATION_CREATE_SPACE"}));
  }
  // In the first reply the second decision is an empty object, which must count as denied; second
  // place is the LLM. The second reply is one decision short.
  standin::StandIn s({.scenario = R"({"methods": {
    "velmora.v1.AccessPolicyService/CheckAuthorizations": [
      {"times": 1, "reply": {"results": [{"allowed": true}, {}, {"allowed": true}, {"allowed": true}]}},
      {"times": 1, "reply": {"results": [{"allowed": true}, {"allowed": true}, {"allowed": true}]}}]}})"});
  ASSERT_TRUE(s.ok()) << s.error();
  auto c = connect(s);
  auto p = c->Permissions(ctx);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->at("embedder"));
  EXPECT_FALSE(p->at("llm"));
  // With three decisions for four checks, the whole answer is refused, even though the three that
  // came are all positive.
  auto three = c->Permissions(ctx);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().message(), "permission check returned 3 decisions for 4 checks");
  EXPECT_EQ(codeOf(three.error()), kCodeUnknown);
}

TEST_F(ClientTest, SpaceListingFollowsPagesAndStopsOnARepeatedToken) {
  const std::string space = R"({"space_id": "Wh0AAAAAQACAAAAAAAAAAg==", "name": "A"})";
  // Five replies for three listings: the first takes two pages, the second runs into the repeated
  // token on its second page, and the third gets the malformed record.
  standin::StandIn s({.scenario = R"({"methods": {
    "velmora.v1.SpaceService/ListSpaces": [
      {"times": 1, "reply": {"spaces": [)" +
                                  space + R"(], "next_token": "p2"}},
      {"times": 1, "reply": {"spaces": [)" +
                                  space + R"(]}},
      {"times": 1, "reply": {"next_token": "p2"}},
      {"times": 1, "reply": {"next_token": "p2"}},
      {"times": 1, "reply": {"spaces": [{"space_id": "AAECAwQFBgcICQoLDA0O"}]}}]}})"});
  ASSERT_TRUE(s.ok()) << s.error();
  auto c = connect(s);
  auto two = c->List(ctx, kKindSpace);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // Both pages hold the same space, and it counts twice: the client joins the pages as they come
  // and does not drop duplicates.
  EXPECT_EQ(two->size(), 2u);
  auto sent = calls(s, "ListSpaces");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].value("max_results", 0), 1000);
  // The first request leaves the token out altogether; the second sends back the one from the
  // first reply.
  EXPECT_FALSE(sent[0].contains("next_token"));
  EXPECT_EQ(sent[1].value("next_token", ""), "p2");

  // The first page hands out p2, and the request for p2 answers with p2 again. Following it would
  // never end, so the listing fails rather than returning what it has.
  auto loop = c->List(ctx, kKindSpace);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(), "list quickstart spaces returned a repeated page token");

  // A record whose ID is 15 bytes spoils the whole listing.
  auto bad = c->List(ctx, kKindSpace);
  EXPECT_FALSE(bad.has_value());
}

TEST_F(ClientTest, StoredKeyOnlyFromAnInlineSecret) {
  // Three ways to have no readable key: a reference to a secret kept elsewhere, an inline secret
  // that is empty, and no credentials at all.
  standin::StandIn s({.scenario = R"({"seed": {"llms": [
    {"llm_id": "11111111-2222-4333-8444-555555555555", "display_name": "ref",
     "provider_type": "LLM_PROVIDER_TYPE_OPENAI",
     "credentials": {"kind": "CREDENTIAL_KIND_API_KEY", "api_key": {"secret_ref": {}}}},
    {"llm_id": "11111111-2222-4333-8444-555555555556", "display_name": "empty",
     "provider_type": "LLM_PROVIDER_TYPE_OPENAI",
     "credentials": {"kind": "CREDENTIAL_KIND_API_KEY", "api_key": {"inline_secret": ""}}},
    {"llm_id": "11111111-2222-4333-8444-555555555557", "display_name": "none",
     "provider_type": "LLM_PROVIDER_TYPE_OPENAI"}]}})"});
  ASSERT_TRUE(s.ok()) << s.error();
  auto c = connect(s);
  for (const char* id :
       {"11111111-2222-4333-8444-555555555555", "11111111-2222-4333-8444-555555555556",
        "11111111-2222-4333-8444-555555555557"}) {
    auto key = c->ReadKey(ctx, kKindLLM, id);
    ASSERT_TRUE(key.has_value()) << id << ": " << key.error().message();
    // The call succeeds and the optional is empty. An empty inline secret has to look the same as
    // a missing one, not like a key of zero length.
    EXPECT_FALSE(key->has_value()) << id;
  }
  auto ping = c->Ping(ctx, kKindLLM, "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(ping.has_value());
  auto sent = calls(s, "PingOnce");
  ASSERT_EQ(sent.size(), 1u);
  // The LLM ping sends its own limit of 30000 ms.
  EXPECT_EQ(sent[0].value("timeout_ms", 0), 30000);
  EXPECT_EQ(sent[0].value("target_type_hint", ""), "TARGET_TYPE_LLM");
}

TEST(MapQuickstartProbeTest, StatusByFirstRuleThatHolds) {
  struct Case {
    bool ok;
    uint32_t http;
    std::string code;
    std::string want;
  };
  // An HTTP status of 0 means none was reported, and the status code text decides. The first row
  // shows that ok wins over a 401, the lower-case one that the text is matched by exact case, and
  // the last that what no rule claims, here a 500, ends as unreachable.
  const std::vector<Case> cases = {
      {true, 401, "", "ok"},
      {false, 403, "", "auth_error"},
      {false, 0, "UNAUTHENTICATED", "auth_error"},
      {false, 0, "permission_denied", "unreachable"},
      {false, 429, "", "quota_error"},
      {false, 402, "", "quota_error"},
      {false, 0, "RESOURCE_EXHAUSTED", "quota_error"},
      {false, 400, "", "config_error"},
      {false, 501, "", "config_error"},
      {false, 0, "FAILED_PRECONDITION", "config_error"},
      {false, 500, "", "unreachable"},
  };
  for (const auto& tc : cases) {
    v1::PingResult r;
    r.set_ok(tc.ok);
    r.set_http_status(tc.http);
    // The code travels in the metadata map. For an empty one the key is left out, so those rows
    // also cover a result without that entry.
    if (!tc.code.empty()) (*r.mutable_metadata())["status_code"] = tc.code;
    r.set_error_message("why");
    Probe p = mapQuickstartProbe(r);
    EXPECT_EQ(p.Status, tc.want) << tc.http << " " << tc.code;
    // The message is passed on whatever the status, even for a probe that is ok.
    EXPECT_EQ(p.Message, "why");
  }
  // Halves round away from zero. 2.5 must give 3, where rounding to even would give 2, and -0.5
  // must give -1, where adding a half and taking the floor would give 0.
  for (auto [rtt, want] : std::vector<std::pair<double, int64_t>>{
           {12.5, 13}, {12.49, 12}, {0.4, 0}, {0.5, 1}, {2.5, 3}, {-0.5, -1}}) {
    v1::PingResult r;
    r.set_rtt_ms(rtt);
    EXPECT_EQ(mapQuickstartProbe(r).LatencyMS, want) << rtt;
  }
}

}  // namespace
}  // namespace velmora::quickstart
