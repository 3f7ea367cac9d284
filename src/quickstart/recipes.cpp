/*
 * Turns a provider name into the fixed set of specs the quick start creates for it. GetRecipe
 * normalizes the name through ParseProvider, then one branch per provider fills the recipe with
 * the kind-specific builders, which all start from modelSpec. The space spec is built apart from
 * the recipe, because it depends on a name and an embedder rather than on the provider. NewRun in
 * run.cpp joins both into the steps of a run.
 */
#include "quickstart/recipes.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::quickstart {

namespace {

// Public API base addresses of the providers.
constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";
constexpr std::string_view kOpenRouterBase = "https://openrouter.ai/api/v1";
constexpr std::string_view kGeminiBase = "https://generativelanguage.googleapis.com";
constexpr std::string_view kJinaBase = "https://api.jina.ai";
constexpr std::string_view kCohereBase = "https://api.cohere.com";
constexpr std::string_view kVoyageBase = "https://api.voyageai.com/v1";
// DashScope's shared host of the China mainland (Beijing) region.
constexpr std::string_view kDashScopeBase = "https://dashscope.aliyuncs.com";

// The one label pair HasQuickStartLabel tests for. modelSpec and SpaceSpec both attach it, so a
// spec from either carries the marker before NewRun adds the run's own label.
LabelMap markerLabels() {
  return {{std::string(kQuickStartLabel), std::string(kQuickStartLabelValue)}};
}

// Lower-cases the joined name and turns "_" and "/" into "-"; dots stay. OPEN_ROUTER with
// openai/gpt-5.4-mini becomes open-router-openai-gpt-5.4-mini.
std::string modelName(std::string_view provider, std::string_view model) {
  std::string name = base::ToLower(fmt::format("{}-{}", provider, model));
  std::replace(name.begin(), name.end(), '_', '-');
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

// Fills what the three model kinds have in common and leaves Name unset, so each kind's builder
// has to set it along with its own limits.
Spec modelSpec(std::string_view kind, std::string_view provider, std::string_view model,
               std::string_view endpoint, std::string_view apiPath,
               std::vector<std::string> modalities) {
  Spec s;
  s.Kind = kind;
  s.Provider = provider;
  s.Model = model;
  s.Endpoint = endpoint;
  s.APIPath = apiPath;
  s.Modalities = std::move(modalities);
  s.Labels = markerLabels();
  return s;
}

Spec embedderSpec(std::string_view provider, std::string_view model, std::string_view endpoint,
                  std::string_view apiPath, int32_t dimensions, int32_t maxSequence,
                  std::vector<std::string> modalities) {
  Spec s = modelSpec(kKindEmbedder, provider, model, endpoint, apiPath, std::move(modalities));
  s.Dimensions = dimensions;
  s.MaxSequenceLength = maxSequence;
  s.Distribution = "DENSE";
  // The size is part of the name, as in openai-text-embedding-3-small-1536-dense, so the same
  // model at another dimension gets a different name.
  s.Name = fmt::format("{}-{}-dense", modelName(provider, model), dimensions);
  return s;
}

Spec llmSpec(std::string_view provider, std::string_view model, std::string_view endpoint,
             std::string_view apiPath, int32_t maxContext, std::vector<std::string> modalities) {
  Spec s = modelSpec(kKindLLM, provider, model, endpoint, apiPath, std::move(modalities));
  s.MaxContextLength = maxContext;
  s.Name = modelName(provider, model);
  return s;
}

Spec rerankerSpec(std::string_view provider, std::string_view model, std::string_view endpoint,
                  std::string_view apiPath) {
  Spec s = modelSpec(kKindReranker, provider, model, endpoint, apiPath, {});
  s.Name = modelName(provider, model);
  return s;
}

const std::vector<std::string> kText = {"TEXT"};
const std::vector<std::string> kTextImage = {"TEXT", "IMAGE"};

}  // namespace

// Trimming and upper-casing come before the comparisons, which are exact. " open-router " becomes
// OPEN-ROUTER, then OPEN_ROUTER, while "openrouter" has no hyphen to replace and needs the alias
// below.
Result<std::string> ParseProvider(std::string_view text) {
  std::string id = base::ToUpper(base::TrimSpace(text));
  std::replace(id.begin(), id.end(), '-', '_');
  if (id == "OPENROUTER") id = "OPEN_ROUTER";
  if (std::find(Providers.begin(), Providers.end(), id) == Providers.end()) {
    return Fail(std::string(kUnsupportedProviderText));
  }
  return id;
}

std::string ProviderName(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"OPENAI", "OpenAI"},
      {"OPEN_ROUTER", "OpenRouter"},
      {"GEMINI", "Google Gemini"},
      {"JINA", "Jina AI"},
      {"COHERE", "Cohere"},
      {"VOYAGE", "Voyage AI"},
      {"DASHSCOPE", "Alibaba DashScope"},
      {"ANTHROPIC", "Anthropic"},
      {"HUGGING_FACE", "Hugging Face"},
  };
  std::string id(text);
  // Text that does not parse is looked up as given, so a display name outside the recipes, such as
  // the one for HUGGING_FACE, is found only in exactly that spelling.
  if (auto parsed = ParseProvider(text)) id = *parsed;
  for (const auto& [k, name] : kNames) {
    if (k == id) return std::string(name);
  }
  return "Unknown provider";
}

// LLM and Reranker stay unset where the provider's branch assigns none: Gemini gets just an
// embedder, OpenAI no reranker, Jina no LLM. NewRun turns each unset one into an unavailable step.
Result<Recipe> GetRecipe(std::string_view provider) {
  auto id = ParseProvider(provider);
  if (!id) return Fail(id.error());
  Recipe r;
  r.Provider = *id;
  if (*id == "OPENAI") {
    r.Embedder = embedderSpec("OPENAI", "text-embedding-3-small", kOpenAIBase, "/embeddings", 1536,
                              8191, kText);
    r.LLM = llmSpec("OPENAI", "gpt-5.4-mini", kOpenAIBase, "/chat/completions", 400000, kTextImage);
  } else if (*id == "OPEN_ROUTER") {
    // The provider here is OPENAI although the endpoint is OpenRouter's. The generated name would
    // be openai-openai-text-embedding-3-small-1536-dense, so it is replaced below by one that
    // shows the route; the reranker's name is replaced for the same reason.
    r.Embedder = embedderSpec("OPENAI", "openai/text-embedding-3-small", kOpenRouterBase,
                              "/embeddings", 1536, 8191, kText);
    r.Embedder.Name = "openrouter-openai-text-embedding-3-small-1536-dense";
    r.LLM = llmSpec("OPEN_ROUTER", "openai/gpt-5.4-mini", kOpenRouterBase, "/chat/completions",
                    400000, kTextImage);
    r.Reranker = rerankerSpec("COHERE", "cohere/rerank-v3.5", kOpenRouterBase, "/rerank");
    r.Reranker->Name = "openrouter-cohere-rerank-v3.5";
  } else if (*id == "GEMINI") {
    r.Embedder =
        embedderSpec("GEMINI", "gemini-embedding-2", kGeminiBase, "/v1beta", 1536, 8192, kText);
    // buildQuickstartCreateRequest writes the Gemini endpoint settings only when a backend is
    // named.
    r.Embedder.GeminiBackend = "DEVELOPER";
  } else if (*id == "JINA") {
    r.Embedder = embedderSpec("JINA", "jina-embeddings-v5-text-small", kJinaBase, "/v1/embeddings",
                              1024, 32768, kText);
    r.Reranker = rerankerSpec("JINA", "jina-reranker-v3", kJinaBase, "/v1/rerank");
  } else if (*id == "COHERE") {
    r.Embedder =
        embedderSpec("COHERE", "embed-v4.0", kCohereBase, "/v2/embed", 1536, 128000, kTextImage);
    r.Reranker = rerankerSpec("COHERE", "rerank-v4.0-fast", kCohereBase, "/v2/rerank");
  } else if (*id == "VOYAGE") {
    r.Embedder =
        embedderSpec("VOYAGE", "voyage-4-large", kVoyageBase, "/embeddings", 1024, 32000, kText);
    r.Reranker = rerankerSpec("VOYAGE", "rerank-2.5-lite", kVoyageBase, "/rerank");
  } else {  // DASHSCOPE
    // Reached for DASHSCOPE because the other accepted identifiers have their own branches. A
    // provider newly accepted by ParseProvider needs a branch above, or it would receive these
    // specs.
    r.Embedder = embedderSpec("DASHSCOPE", "text-embedding-v4", kDashScopeBase,
                              "/api/v1/services/embeddings/text-embedding/text-embedding", 1024,
                              8192, kText);
    r.LLM = llmSpec("DASHSCOPE", "qwen-plus", kDashScopeBase,
                    "/compatible-mode/v1/chat/completions", 1000000, kText);
    r.Reranker = rerankerSpec("DASHSCOPE", "gte-rerank-v2", kDashScopeBase,
                              "/api/v1/services/rerank/text-rerank/text-rerank");
  }
  return r;
}

Spec SpaceSpec(std::string_view name, std::string_view embedderID) {
  Spec s;
  s.Kind = kKindSpace;
  s.Name = name;
  s.EmbedderID = embedderID;
  // buildSpaceRequest counts both values in characters and requires a size above 0 and an overlap
  // of at least 0.
  s.ChunkSize = 512;
  s.ChunkOverlap = 64;
  s.Labels = markerLabels();
  return s;
}

}  // namespace velmora::quickstart
