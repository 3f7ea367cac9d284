/*
 * The tests push Spec values through buildQuickstartCreateRequest and read the create request that
 * comes back, then push server messages the other way through the quickstart resource functions. A
 * spec comes from a recipe or from SpaceSpec, is altered field by field, and is built again to
 * show what one field changes. The result holds one request type per resource kind, so std::get
 * both picks the request and proves the kind. IDs are text on the Spec side and 16 raw bytes in
 * the messages. The refusal table fixes the error texts and the order in which faults are found.
 */
#include "quickstart/requests.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "quickstart/recipes.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/credentials.pb.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/llm.pb.h"
#include "velmora/v1/reranker.pb.h"
#include "velmora/v1/space.pb.h"

namespace velmora::quickstart {
namespace {

// Differs from kEmbedderID so that a request with the space's ID and its embedder's ID swapped
// would fail the comparisons.
constexpr const char* kID = "0b8a3c52-6f0e-4d5c-9a57-3f1e2d4c5b6a";
constexpr const char* kEmbedderID = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Dereferences the parse result unchecked, so it may be given well-formed UUID text alone.
std::string bytesOf(const char* id) { return *base::uuidStringToBytes(id); }

TEST(BuildRequestTest, EmbedderCarriesTheRecipe) {
  // A separate Spec value: the fields cleared further down change this test's input and not the
  // recipe.
  Spec spec = GetRecipe("gemini")->Embedder;
  auto req = buildQuickstartCreateRequest(kID, "sk-secret", spec);
  ASSERT_TRUE(req) << req.error().message();
  // std::get throws if the builder chose another request type, which fails the test.
  const auto& e = std::get<v1::CreateEmbedderRequest>(*req);
  EXPECT_EQ(e.embedder_id(), bytesOf(kID));
  EXPECT_EQ(e.provider_type(), v1::PROVIDER_TYPE_GEMINI);
  EXPECT_EQ(e.distribution_type(), v1::DISTRIBUTION_TYPE_DENSE);
  EXPECT_EQ(e.dimensionality(), 1536);
  EXPECT_EQ(e.max_sequence_length(), 8192);
  ASSERT_EQ(e.supported_modalities_size(), 1);
  EXPECT_EQ(e.supported_modalities(0), v1::MODALITY_TEXT);
  EXPECT_EQ(e.credentials().kind(), v1::CREDENTIAL_KIND_API_KEY);
  EXPECT_EQ(e.credentials().api_key().inline_secret(), "sk-secret");
  EXPECT_TRUE(e.credentials().api_key().header_name().empty());
  EXPECT_EQ(e.gemini_endpoint_config().backend(), v1::GEMINI_API_BACKEND_DEVELOPER);
  // Presence is tested because an unset enum field would also read as its zero value.
  EXPECT_FALSE(e.has_dashscope_api_dialect());
  EXPECT_EQ(e.labels().at("velmora.console/quick-start"), "v1");

  // Zero and the empty string mean "not given". The builder then leaves the optional fields out of
  // the message, so 8192 is sent as a value but 0 is not sent at all.
  spec.MaxSequenceLength = 0;
  spec.GeminiBackend.clear();
  auto bareReq = buildQuickstartCreateRequest(kID, "k", spec);
  const auto& bare = std::get<v1::CreateEmbedderRequest>(*bareReq);
  EXPECT_FALSE(bare.has_max_sequence_length());
  EXPECT_FALSE(bare.has_gemini_endpoint_config());
}

// Each kind looks its provider up in its own enum: LLMs in LLM_PROVIDER_TYPE, embedders and
// rerankers in PROVIDER_TYPE. The same name can therefore pass for one kind and fail for another,
// as COHERE does here for a reranker and in Refusals for an LLM.
TEST(BuildRequestTest, ProviderVocabularyPerKind) {
  Spec llm = GetRecipe("openai")->LLM.value();
  auto llmReq = buildQuickstartCreateRequest(kID, "k", llm);
  const auto& l = std::get<v1::CreateLLMRequest>(*llmReq);
  EXPECT_EQ(l.provider_type(), v1::LLM_PROVIDER_TYPE_OPENAI);
  EXPECT_EQ(l.max_context_length(), 400000);
  // The context length follows the same rule as the embedder's sequence length: 400000 is carried
  // over, 0 leaves the field unset.
  llm.MaxContextLength = 0;
  auto shortReq = buildQuickstartCreateRequest(kID, "k", llm);
  EXPECT_FALSE(std::get<v1::CreateLLMRequest>(*shortReq).has_max_context_length());
  Spec reranker = GetRecipe("cohere")->Reranker.value();
  auto rerankerReq = buildQuickstartCreateRequest(kID, "k", reranker);
  const auto& r = std::get<v1::CreateRerankerRequest>(*rerankerReq);
  EXPECT_EQ(r.provider_type(), v1::PROVIDER_TYPE_COHERE);
  EXPECT_EQ(r.supported_modalities_size(), 0);
}

// The space's own ID comes from the first argument and its embedder's ID from the spec. The key
// may be empty for this kind.
TEST(BuildRequestTest, SpaceRequest) {
  Spec space = SpaceSpec("Docs", kEmbedderID);
  space.Modalities = {"nonsense"};  // not looked at for a space
  auto req = buildQuickstartCreateRequest(kID, "", space);
  ASSERT_TRUE(req) << req.error().message();
  const auto& s = std::get<v1::CreateSpaceRequest>(*req);
  EXPECT_EQ(s.space_id(), bytesOf(kID));
  ASSERT_EQ(s.space_embedders_size(), 1);
  EXPECT_EQ(s.space_embedders(0).embedder_id(), bytesOf(kEmbedderID));
  // A lone embedder gets the full weight. The test sets no chunking, so 512 and 64 below are
  // defaults.
  EXPECT_EQ(s.space_embedders(0).default_retrieval_weight(), 1.0);
  const auto& rec = s.default_chunking_config().recursive();
  EXPECT_EQ(rec.chunk_size(), 512u);
  EXPECT_EQ(rec.chunk_overlap(), 64u);
  EXPECT_EQ(rec.keep_strategy(), v1::ChunkingConfig::KEEP_END);
  EXPECT_EQ(rec.length_measurement(), v1::ChunkingConfig::CHARACTER_COUNT);
  EXPECT_EQ(rec.separators_size(), 0);

  // Zero is the lowest overlap accepted; Refusals shows that -1 fails.
  space.ChunkOverlap = 0;
  EXPECT_TRUE(buildQuickstartCreateRequest(kID, "", space));
  space.ChunkOverlap = 1000;  // larger than the size: not compared
  EXPECT_TRUE(buildQuickstartCreateRequest(kID, "", space));
}

// Each row spoils a valid spec and names the whole error text. One error is reported per build, so
// a row with two faults also tells which check runs first.
TEST(BuildRequestTest, Refusals) {
  const Spec embedder = GetRecipe("openai")->Embedder;
  const struct {
    const char* name;
    std::string id;
    // A null spoil leaves the spec valid, so the ID alone causes the refusal.
    std::function<void(Spec&)> spoil;
    std::string want;
  } cases[] = {
      {"empty id", "", nullptr, "quickstart requires a recorded resource ID before creation"},
      {"bad id", "nope", nullptr,
       "invalid embedder ID: invalid UUID format: invalid UUID length: 4"},
      {"lower-case modality", kID, [](Spec& s) { s.Modalities = {"text"}; },
       "unsupported modality \"text\""},
      {"unspecified modality", kID, [](Spec& s) { s.Modalities = {"UNSPECIFIED"}; },
       "unsupported modality \"UNSPECIFIED\""},
      {"modality before provider", kID,
       [](Spec& s) {
         // Both values are bad and the message names SMELL, so modalities are checked before the
         // provider.
         s.Modalities = {"SMELL"};
         s.Provider = "NOPE";
       },
       "unsupported modality \"SMELL\""},
      {"dialect", kID, [](Spec& s) { s.DashscopeDialect = "NOPE"; },
       "unsupported DashScope dialect \"NOPE\""},
      {"open router embedder", kID, [](Spec& s) { s.Provider = "OPEN_ROUTER"; },
       "unsupported provider \"OPEN_ROUTER\""},
      {"distribution", kID, [](Spec& s) { s.Distribution = "SPARSE_ISH"; },
       "unsupported embedding distribution \"SPARSE_ISH\""},
      {"gemini backend", kID, [](Spec& s) { s.GeminiBackend = "CLOUD"; },
       "unsupported Gemini backend \"CLOUD\""},
      {"llm provider", kID,
       [](Spec& s) {
         // Changing Kind is enough to send the spec down the LLM path, although its other fields
         // still come from an embedder recipe.
         s.Kind = "llm";
         s.Provider = "COHERE";
       },
       "unsupported LLM provider \"COHERE\""},
      {"kind", kID, [](Spec& s) { s.Kind = "widget"; },
       "unsupported quickstart resource kind \"widget\""},
      {"space embedder", kID, [](Spec& s) { s = SpaceSpec("x", ""); },
       "invalid space embedder ID: invalid UUID format: invalid UUID length: 0"},
      {"chunk size", kID,
       [](Spec& s) {
         // Replacing the spec with a valid space first leaves the chunk size as its one fault.
         s = SpaceSpec("x", kEmbedderID);
         s.ChunkSize = 0;
       },
       "invalid quickstart chunking configuration"},
      {"chunk overlap", kID,
       [](Spec& s) {
         s = SpaceSpec("x", kEmbedderID);
         // The value just below the accepted range, whose lower end SpaceRequest tests with 0.
         s.ChunkOverlap = -1;
       },
       "invalid quickstart chunking configuration"},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one row's damage out of the next.
    Spec s = embedder;
    if (c.spoil) c.spoil(s);
    auto req = buildQuickstartCreateRequest(c.id, "k", s);
    // Must be an ASSERT: the next line reads error(), which needs a failed result. A wrong message
    // is merely an EXPECT, so the remaining rows still run.
    ASSERT_FALSE(req) << c.name;
    EXPECT_EQ(req.error().message(), c.want) << c.name;
  }
}

// The mapping turns ID bytes back into text and strips the enum prefix, so PROVIDER_TYPE_GEMINI
// reads as "GEMINI". The message is reused and changed step by step, so each later check depends
// on the settings before it.
TEST(ResourceMappingTest, Embedders) {
  v1::Embedder e;
  e.set_embedder_id(bytesOf(kID));
  e.set_display_name("emb");
  e.set_provider_type(v1::PROVIDER_TYPE_GEMINI);
  e.set_distribution_type(v1::DISTRIBUTION_TYPE_DENSE);
  e.add_supported_modalities(v1::MODALITY_TEXT);
  auto r = quickstartEmbedderResource(&e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ID, kID);
  EXPECT_EQ(r->Kind, "embedder");
  EXPECT_EQ(r->Provider, "GEMINI");
  EXPECT_EQ(r->Distribution, "DENSE");
  // No endpoint config was set: a Gemini embedder without one is reported with the DEVELOPER
  // backend.
  EXPECT_EQ(r->GeminiBackend, "DEVELOPER");
  EXPECT_TRUE(r->GeminiProject.empty());
  EXPECT_EQ(r->Modalities, std::vector<std::string>{"TEXT"});
  EXPECT_TRUE(r->Labels.empty());
  EXPECT_EQ(r->MaxSequenceLength, 0);

  e.set_provider_type(v1::PROVIDER_TYPE_VOYAGE);
  // The config is filled in on purpose while the provider is VOYAGE. The backend still comes out
  // empty, since it is reported for Gemini embedders.
  e.mutable_gemini_endpoint_config()->set_backend(v1::GEMINI_API_BACKEND_GOOGLE_CLOUD);
  e.mutable_gemini_endpoint_config()->set_project_id("p");
  EXPECT_TRUE(quickstartEmbedderResource(&e)->GeminiBackend.empty());
  // A number without an enum name is kept as its decimal text instead of failing the mapping.
  e.set_provider_type(static_cast<v1::ProviderType>(42));
  EXPECT_EQ(quickstartEmbedderResource(&e)->Provider, "42");
  e.set_provider_type(v1::PROVIDER_TYPE_UNSPECIFIED);
  // The two zero values are mapped differently: the provider gives "UNSPECIFIED", the dialect an
  // empty string even though it was explicitly set.
  e.set_dashscope_api_dialect(static_cast<v1::DashScopeApiDialect>(0));
  EXPECT_EQ(quickstartEmbedderResource(&e)->Provider, "UNSPECIFIED");
  EXPECT_EQ(quickstartEmbedderResource(&e)->DashscopeDialect, "");

  e.set_embedder_id("short");
  EXPECT_EQ(quickstartEmbedderResource(&e).error().message(),
            "invalid embedder in server response: invalid UUID bytes: expected 16 bytes, got 5");
  // A null message yields a failed result, not a crash.
  EXPECT_FALSE(quickstartEmbedderResource(nullptr));
}

// The number of embedders decides which field is filled. One goes to EmbedderID; with two,
// EmbedderIDs lists both in message order and EmbedderID stays empty.
TEST(ResourceMappingTest, SpacesAndLLMs) {
  v1::Space s;
  s.set_space_id(bytesOf(kID));
  s.set_name("Docs");
  (*s.mutable_labels())["a"] = "b";
  s.add_space_embedders()->set_embedder_id(bytesOf(kEmbedderID));
  s.mutable_default_chunking_config()->mutable_recursive()->set_chunk_size(512);
  auto one = quickstartSpaceResource(&s);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->EmbedderID, kEmbedderID);
  EXPECT_EQ(one->ChunkSize, 512);
  EXPECT_EQ(one->Labels, (LabelMap{{"a", "b"}}));
  s.add_space_embedders()->set_embedder_id(bytesOf(kID));
  // The sentence limit of 100 is not reported as ChunkSize, which reads 0 once the recursive
  // config has been replaced.
  s.mutable_default_chunking_config()->mutable_sentence()->set_max_chunk_size(100);
  auto two = quickstartSpaceResource(&s);
  EXPECT_EQ(two->EmbedderIDs, (std::vector<std::string>{kEmbedderID, kID}));
  EXPECT_TRUE(two->EmbedderID.empty());
  EXPECT_EQ(two->ChunkSize, 0);
  // An entry without an ID fails the whole mapping; it is not skipped.
  s.add_space_embedders();
  EXPECT_TRUE(quickstartSpaceResource(&s).error().message().starts_with(
      "invalid space embedder in server response: "));

  v1::LLM l;
  l.set_llm_id(bytesOf(kID));
  l.set_provider_type(v1::LLM_PROVIDER_TYPE_OPEN_ROUTER);
  l.set_max_context_length(1000);
  // The cast avoids naming the dialect, so the checks below ask just for some text without the
  // enum prefix.
  l.set_dashscope_api_dialect(static_cast<v1::DashScopeApiDialect>(1));
  auto llm = quickstartLLMResource(&l);
  ASSERT_TRUE(llm);
  EXPECT_EQ(llm->Provider, "OPEN_ROUTER");
  EXPECT_EQ(llm->MaxContextLength, 1000);
  EXPECT_FALSE(llm->DashscopeDialect.empty());
  EXPECT_EQ(llm->DashscopeDialect.find("DASHSCOPE_API_DIALECT_"), std::string::npos);
}

}  // namespace
}  // namespace velmora::quickstart
