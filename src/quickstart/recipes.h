// What the quick start creates for each supported provider: the embedder,
// LLM and reranker it configures, the space template, and the provider
// identifiers and display names. Pure and stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "quickstart/run.h"

namespace velmora::quickstart {

// The canonical identifier of a provider named by the user: trimmed,
// upper-cased, "-" read as "_", "OPENROUTER" as "OPEN_ROUTER"; only the
// seven supported identifiers are accepted.
Result<std::string> ParseProvider(std::string_view text);

// The display name of a provider identifier ("Unknown provider" for any
// other text).
std::string ProviderName(std::string_view text);

// The recipe of the provider (parsed with ParseProvider); every call builds
// fresh specs.
Result<Recipe> GetRecipe(std::string_view provider);

// The space template: the name, the embedder it is bound to, recursive
// chunking of 512 characters with 64 of overlap, the quick-start marker.
Spec SpaceSpec(std::string_view name, std::string_view embedderID);

inline constexpr std::string_view kUnsupportedProviderText =
    "unsupported provider; choose openai, openrouter, gemini, jina, cohere, voyage, or dashscope";

}  // namespace velmora::quickstart
