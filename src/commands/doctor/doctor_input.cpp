// The doctor's input: the raw URL as pasted, and the provider it points at.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "commands/doctor/doctor.h"
#include "commands/doctor/doctor_url.h"
#include "commands/shared/provider_vocab.h"
#include "net/url.h"

namespace velmora::commands::doctor {
namespace {

// Turns pasted text into a parsed URL and guesses the provider from it, without sending a request.
// doctorParseRawURL drops the fragment, supplies a missing scheme and returns the first variant
// that parses. doctorInferProviderHint reads the host name first and the path only if no host rule
// applied. Both explain themselves through notes, and a hint may hold a note with no provider.
constexpr const char* kVoyageDomain = "voyageai.com";
constexpr const char* kCohereDomain = "cohere.com";
constexpr const char* kJinaDomain = "jina.ai";
constexpr const char* kOpenAIDomain = "openai.com";
constexpr const char* kOpenRouterDomain = "openrouter.ai";

}  // namespace

Result<parsedInput> doctorParseRawURL(std::string_view raw) {
  parsedInput out;
  std::string text(raw);
  if (size_t hash = text.find('#'); hash != std::string::npos) {
    out.notes.push_back("input contained a fragment; fragments are never sent in HTTP requests");
    text = std::string(base::TrimSpace(text.substr(0, hash)));
  }
  std::vector<std::string> tries;
  if (text.find("://") == std::string::npos) {
    if (text.starts_with("//")) text.erase(0, 2);
    text = std::string(base::TrimSpace(text));
    if (text.empty()) return Fail("invalid raw url");
    // Cuts at the first slash or question mark, so localhost:8080/v1 gives localhost:8080 with the
    // port still attached; the prefix tests below allow for that.
    std::string host = text.substr(0, text.find_first_of("/?"));
    std::string lower = base::ToLower(host);
    bool local = lower.starts_with("localhost") || host.starts_with("127.") ||
                 host.starts_with("0.0.0.0") || host.starts_with("[::1]") ||
                 host.starts_with("::1");
    // The order decides the result, since the first variant that parses is taken and no connection
    // is tested. localhost:8080 ends up with http, example.com/v1 with https.
    if (local) {
      tries = {"http://" + text, "https://" + text};
    } else {
      tries = {"https://" + text, "http://" + text};
    }
    out.notes.push_back("input had no scheme; tried https/http variants");
  } else {
    tries = {text};
  }
  // Holds the reason of the latest failure, so the final message tells why the last variant was
  // refused.
  Error last("invalid raw url");
  for (const std::string& t : tries) {
    auto u = parseDoctorURL(t);
    if (!u) {
      last = u.error();
      continue;
    }
    if (u->scheme.empty() || u->host.empty()) {
      last = Error("missing scheme or host");
      continue;
    }
    out.url = std::move(*u);
    return out;
  }
  return WrapErr(fmt::format("failed to parse url {}", base::Quote(text)), last);
}

providerHint doctorInferProviderHint(doctorKind kind, const doctorURL& u) {
  const std::string host = base::ToLower(u.Hostname());
  std::string path = base::ToLower(trimmedPath(u));
  auto suffixNote = [](const char* name, const char* domain) {
    return fmt::format("inferred provider {} from hostname suffix {}", name, domain);
  };
  if (dashScopeHostRecognized(host)) {
    return {"DASHSCOPE", {"inferred provider DASHSCOPE from Alibaba Cloud Model Studio hostname"}};
  }
  if (doctorGeminiHostHint(host)) {
    if (kind == shared::kKindEmbedder) {
      return {"GEMINI", {"inferred provider GEMINI from documented Google embedding hostname"}};
    }
    // The kind decides as well as the host. Returning an empty provider here, with a note, also
    // keeps the later rules from guessing a different one.
    return {"",
            {"hostname is a documented Gemini embedding endpoint, but GEMINI is valid only for "
             "embedders"}};
  }
  if (host.ends_with(kVoyageDomain)) return {"VOYAGE", {suffixNote("VOYAGE", kVoyageDomain)}};
  if (host.ends_with(kCohereDomain)) {
    if (kind == shared::kKindLLM) {
      return {"",
              {"hostname suggests COHERE, but COHERE is not a valid LLM provider; ignoring "
               "provider hint"}};
    }
    return {"COHERE", {suffixNote("COHERE", kCohereDomain)}};
  }
  if (host.ends_with(kJinaDomain)) {
    if (kind == shared::kKindLLM) {
      return {"",
              {"hostname suggests JINA, but JINA is not a valid LLM provider; ignoring provider "
               "hint"}};
    }
    return {"JINA", {suffixNote("JINA", kJinaDomain)}};
  }
  if (host.ends_with(kOpenAIDomain)) return {"OPENAI", {suffixNote("OPENAI", kOpenAIDomain)}};
  if (host.ends_with(kOpenRouterDomain)) {
    return {"OPEN_ROUTER", {suffixNote("OPEN_ROUTER", kOpenRouterDomain)}};
  }
  if (host.find("litellm") != std::string::npos) {
    return {"",
            {"hostname contains 'litellm' (possible LiteLLM proxy); use --provider "
             "LITELLM_PROXY if you want to bias suggestions"}};
  }
  // From here on the host name gave nothing, so a gateway under an unknown name can still be
  // recognised by its path.
  if (dashScopePathRecognized(path)) {
    return {"DASHSCOPE",
            {"inferred provider DASHSCOPE from canonical Alibaba Cloud Model Studio API path"}};
  }
  // The kind must fit the path: /v2/embed gives no hint for a reranker or an LLM, and /v2/rerank
  // gives none for an embedder.
  if (kind == shared::kKindEmbedder && path.ends_with("/v2/embed")) {
    return {"COHERE", {"inferred provider COHERE from path suffix /v2/embed"}};
  }
  if (kind == shared::kKindReranker && path.ends_with("/v2/rerank")) {
    return {"COHERE", {"inferred provider COHERE from path suffix /v2/rerank"}};
  }
  return {};
}

}  // namespace velmora::commands::doctor
