#include "quickstart/keys.h"

#include <vector>

#include <gtest/gtest.h>

#include "quickstart/recipes.h"

namespace velmora::quickstart {
namespace {

TEST(NormalizeKeyInputTest, StripsSpaceAndOneBearer) {
  const struct {
    std::string raw, want;
  } cases[] = {
      {"  sk-abc \t", "sk-abc"},
      {"\xC2\xA0\xEF\xBB\xBFsk-abc\xE3\x80\x80", "sk-abc"},  // no-break space, BOM, ideographic
      {"Bearer sk-abc", "sk-abc"},
      {"bEaReR\t\xE2\x80\x83 sk-abc", "sk-abc"},  // em space after the word
      {"Bearersk-abc", "Bearersk-abc"},
      {"Bearer   ", "Bearer"},  // the outer trim runs first
      {"Bearer Bearer sk-abc", "Bearer sk-abc"},
      {"sk-a b", "sk-a b"},
      {" \xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is not key space
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeKeyInput(c.raw), c.want) << c.raw;
}

TEST(DetectProviderKeyTest, RulesInOrder) {
  const std::string hex32(32, 'a');
  const struct {
    std::string key;
    std::string kind, provider, confidence, unsupported;
  } cases[] = {
      {"sk-or-v1-abc123", "detected", "OPEN_ROUTER", "certain", ""},
      {"sk-ant-api03-whatever", "unsupported", "", "", "ANTHROPIC"},
      {"sk-proj-Ab_c-1", "detected", "OPENAI", "certain", ""},
      {"sk-svcacct-x", "detected", "OPENAI", "certain", ""},
      {"AIza" + std::string(35, 'Q'), "detected", "GEMINI", "certain", ""},
      {"AIza" + std::string(34, 'Q'), "unknown", "", "", ""},
      {"jina_abc-_1", "detected", "JINA", "certain", ""},
      {"hf_abc123", "unsupported", "", "", "HUGGING_FACE"},
      {"pa-" + std::string(16, 'x'), "detected", "VOYAGE", "likely", ""},
      {"pa-" + std::string(15, 'x'), "unknown", "", "", ""},
      {"sk-" + hex32, "detected", "DASHSCOPE", "likely", ""},
      {"sk-" + std::string(32, 'A'), "unknown", "", "", ""},  // upper-case hex
      {"sk-" + std::string(48, 'Z'), "detected", "OPENAI", "likely", ""},
      {std::string(41, 'a'), "unknown", "", "", ""},
      {" \t\xC2\xA0", "empty", "", "", ""},
      {"Bearer  ", "unknown", "", "", ""},
      {"Bearer sk-or-v1-x", "detected", "OPEN_ROUTER", "certain", ""},
  };
  for (const auto& c : cases) {
    Detection d = DetectProviderKey(c.key);
    EXPECT_EQ(d.Kind, c.kind) << c.key;
    EXPECT_EQ(d.Provider, c.provider) << c.key;
    EXPECT_EQ(d.Confidence, c.confidence) << c.key;
    EXPECT_EQ(d.Unsupported, c.unsupported) << c.key;
  }
  Detection cohere = DetectProviderKey(std::string(40, '7'));
  EXPECT_EQ(cohere.Kind, "ambiguous");
  EXPECT_EQ(cohere.Candidates, std::vector<std::string>{"COHERE"});
  cohere.Candidates.push_back("X");  // callers may change their copy
  EXPECT_EQ(DetectProviderKey(std::string(40, '7')).Candidates.size(), 1u);
}

TEST(ParseProviderTest, AcceptsSpellingsOfTheSeven) {
  for (const char* in : {"open-router", " OpenRouter ", "open_router", "OPENROUTER"}) {
    EXPECT_EQ(ParseProvider(in).value_or("?"), "OPEN_ROUTER") << in;
  }
  EXPECT_EQ(ParseProvider("dashscope").value_or("?"), "DASHSCOPE");
  for (const char* in : {"anthropic", "hugging_face", "hugging-face", "huggingface", ""}) {
    auto p = ParseProvider(in);
    ASSERT_FALSE(p) << in;
    EXPECT_EQ(p.error().message(), kUnsupportedProviderText);
  }
}

TEST(ProviderNameTest, ParsedOrExact) {
  EXPECT_EQ(ProviderName("open-router"), "OpenRouter");
  EXPECT_EQ(ProviderName("DASHSCOPE"), "Alibaba DashScope");
  EXPECT_EQ(ProviderName("ANTHROPIC"), "Anthropic");
  EXPECT_EQ(ProviderName("HUGGING_FACE"), "Hugging Face");
  EXPECT_EQ(ProviderName("anthropic"), "Unknown provider");
}

TEST(RecipeTest, NamesAndShapes) {
  auto openai = GetRecipe("openai");
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->Embedder.Name, "openai-text-embedding-3-small-1536-dense");
  EXPECT_EQ(openai->Embedder.Distribution, "DENSE");
  EXPECT_EQ(openai->Embedder.Endpoint, "https://api.openai.com/v1");
  ASSERT_TRUE(openai->LLM);
  EXPECT_EQ(openai->LLM->Name, "openai-gpt-5.4-mini");
  EXPECT_EQ(openai->LLM->Modalities, (std::vector<std::string>{"TEXT", "IMAGE"}));
  EXPECT_FALSE(openai->Reranker);

  auto router = GetRecipe("OPEN_ROUTER");
  ASSERT_TRUE(router && router->LLM && router->Reranker);
  EXPECT_EQ(router->Embedder.Name, "openrouter-openai-text-embedding-3-small-1536-dense");
  EXPECT_EQ(router->Embedder.Provider, "OPENAI");
  EXPECT_EQ(router->LLM->Name, "open-router-openai-gpt-5.4-mini");
  EXPECT_EQ(router->Reranker->Name, "openrouter-cohere-rerank-v3.5");
  EXPECT_EQ(router->Reranker->Provider, "COHERE");

  auto jina = GetRecipe("jina");
  ASSERT_TRUE(jina && jina->Reranker);
  EXPECT_EQ(jina->Reranker->Name, "jina-jina-reranker-v3");
  EXPECT_EQ(GetRecipe("dashscope")->Embedder.Name, "dashscope-text-embedding-v4-1024-dense");
  auto gemini = GetRecipe("gemini");
  EXPECT_EQ(gemini->Embedder.GeminiBackend, "DEVELOPER");
  EXPECT_FALSE(gemini->LLM || gemini->Reranker);

  for (std::string_view p : Providers) {
    auto r = GetRecipe(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->Embedder.Labels, (LabelMap{{"velmora.console/quick-start", "v1"}})) << p;
    EXPECT_TRUE(r->Embedder.Description.empty());
  }
  Spec space = SpaceSpec("Docs", "");
  EXPECT_EQ(space.ChunkSize, 512);
  EXPECT_EQ(space.ChunkOverlap, 64);
  EXPECT_TRUE(space.Provider.empty());
}

}  // namespace
}  // namespace velmora::quickstart
