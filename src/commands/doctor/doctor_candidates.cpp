// Candidate {endpoint_url, api_path} pairs from the shape of the input URL.
#include <optional>
#include <set>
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

namespace velmora::commands::doctor {

// The public origin of the Cohere API.
constexpr const char* kCohereOrigin = "https://api.cohere.com";

namespace {

// Describes one way to cut a URL path: the fullSuffix tail is removed, baseSuffix is put back on
// the endpoint, and apiPath becomes the separate api_path. A path of /proxy/v1/chat/completions
// matches the first LLM row and splits into /proxy/v1 plus /chat/completions, so a proxy prefix
// survives.
struct splitPattern {
  const char* fullSuffix;
  const char* baseSuffix;
  const char* apiPath;
};

// Rows overlap, and the loops over these tables do not stop at the first match, so one path can
// yield several pairs. /v1/chat/completions matches the first two rows, and both give origin/v1
// plus /chat/completions; doctorDedupCandidates later removes the repeat.
constexpr splitPattern kLLMRows[] = {
    {"/v1/chat/completions", "/v1", "/chat/completions"},
    {"/chat/completions", "", "/chat/completions"},
    {"/v1/completions", "/v1", "/completions"},
    {"/completions", "", "/completions"},
};
// The /v2/embed row leaves the version in api_path because embedderServerDefault gives that whole
// path for COHERE, and the two strings must be equal for the bare endpoint to be offered.
constexpr splitPattern kEmbedderRows[] = {
    {"/v1/embeddings", "/v1", "/embeddings"}, {"/embeddings", "", "/embeddings"},
    {"/v2/embed", "", "/v2/embed"},           {"/embed", "", "/embed"},
    {"/embed_sparse", "", "/embed_sparse"},
};
constexpr splitPattern kRerankerRows[] = {
    {"/v2/rerank", "", "/v2/rerank"},
    {"/v1/rerank", "", "/rerank"},
    {"/rerank", "", "/rerank"},
};

// Fills in the fields that every guess needs and leaves the rest, such as IsBaseline, Probe and
// Gemini, as the type initializes them. Scores range from 1 for an exact suffix split to 100 for
// the baseline.
doctorCandidate make(std::string endpoint, std::string apiPath, std::string note, int score) {
  doctorCandidate c;
  c.EndpointURL = std::move(endpoint);
  c.APIPath = std::move(apiPath);
  c.Notes.push_back(std::move(note));
  c.Score = score;
  return c;
}

// An empty or root path adds nothing, so the origin comes back without an extra slash and compares
// equal to other bare-origin endpoints in the dedup key.
std::string joinOrigin(const std::string& origin, std::string_view added) {
  if (added.empty() || added == "/") return origin;
  return origin + std::string(added);
}

// The caller must have checked that path ends with row.fullSuffix. With a shorter path the
// unsigned subtraction would wrap, and with a different tail the wrong characters would be cut.
std::string splitEndpoint(const std::string& origin, const std::string& path,
                          const splitPattern& row) {
  std::string rest = path.substr(0, path.size() - std::string_view(row.fullSuffix).size());
  return joinOrigin(origin, rest + row.baseSuffix);
}

// Exact, case-sensitive comparison, so callers have to pass names that are already trimmed and
// upper-cased.
bool oneOf(std::string_view v, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (v == n) return true;
  }
  return false;
}

// Collects table splits first, then guesses based on /v1 and the provider. The hint is compared as
// given, without normalizing, so it must arrive in upper case. Nothing here prevents duplicates;
// that is left to doctorDedupCandidates.
std::vector<doctorCandidate> doctorLLMCandidates(const std::string& origin, const std::string& path,
                                                 const std::string& hint) {
  std::vector<doctorCandidate> out;
  bool matched = false;
  for (const auto& row : kLLMRows) {
    if (!path.ends_with(row.fullSuffix)) continue;
    matched = true;
    std::string ep = splitEndpoint(origin, path, row);
    // The same endpoint is offered twice, once relying on the server's default path and once
    // naming it. doctorFilterCandidatesForDisplay later hides the explicit twin when its path
    // equals the provider default.
    out.push_back(make(ep, "", "split common LLM URL; omit api_path (server defaults)", 1));
    out.push_back(make(ep, row.apiPath, "split common LLM URL into endpoint_url + api_path", 2));
  }
  if (path == "/v1") {
    out.push_back(make(origin + "/v1", "",
                       "heuristic: input ends with /v1; omit api_path (server defaults)", 2));
    out.push_back(make(origin + "/v1", "/chat/completions",
                       "heuristic: input ends with /v1; suggest api_path=/chat/completions", 3));
  }
  // Handles versioned paths that no table row recognized. For example, /v1/models gives origin/v1,
  // dropping the unknown tail; the matched flag keeps this guess away from paths already split
  // above.
  if (path.starts_with("/v1/") && !matched) {
    out.push_back(make(origin + "/v1", "",
                       "heuristic: input path starts with /v1/ but is not a known completions "
                       "route; omit api_path (server defaults)",
                       3));
    out.push_back(make(origin + "/v1", "/chat/completions",
                       "heuristic: input path starts with /v1/ but is not a known completions "
                       "route; suggest api_path=/chat/completions",
                       4));
  }
  // The guess replaces the whole path with /v1 and does not append to it, so it is made only when
  // /v1 occurs nowhere in the path.
  if (path.find("/v1") == std::string::npos &&
      oneOf(hint, {"VLLM", "OPENAI", "LLAMA_CPP", "OPEN_ROUTER", "LITELLM_PROXY",
                   "CUSTOM_OPENAI_COMPATIBLE"})) {
    out.push_back(make(origin + "/v1", "",
                       "heuristic: add /v1 to endpoint_url for OpenAI-compatible LLMs", 5));
  }
  // The path is lowered just for this test, so /API/tags matches as well as /api/tags. OLLAMA is
  // absent from the provider list above, so the two branches cannot both add origin/v1.
  if (base::ToLower(path).starts_with("/api/") && hint == "OLLAMA") {
    out.push_back(make(origin + "/v1", "",
                       "heuristic: input looks like Ollama-native (/api/*); try "
                       "OpenAI-compatible base URL ending in /v1",
                       6));
  }
  return out;
}

// An empty result means no default is known for the hint; the caller then skips the candidate that
// omits api_path.
std::string embedderServerDefault(const std::string& hint) {
  if (hint == "TEI") return "/embed";
  if (hint == "COHERE") return "/v2/embed";
  if (oneOf(hint, {"JINA", "VLLM", "OPENAI", "VOYAGE", "LLAMA_CPP"})) return "/embeddings";
  return "";
}

std::vector<doctorCandidate> doctorEmbedderCandidates(const std::string& origin,
                                                      const std::string& path,
                                                      const std::string& rawHint) {
  // Normalized here because the caller passes the raw hint, and the comparisons below are exact.
  const std::string hint = base::ToUpper(base::TrimSpace(rawHint));
  std::vector<doctorCandidate> out;
  const std::string serverDefault = embedderServerDefault(hint);
  for (const auto& row : kEmbedderRows) {
    if (!path.ends_with(row.fullSuffix)) continue;
    std::string ep = splitEndpoint(origin, path, row);
    // The bare endpoint is right only if the server would fill in the same path that was cut off.
    // With COHERE and /v2/embed, the /v2/embed row qualifies and gives the origin, while the
    // shorter /embed row leaves origin/v2 and gets just the explicit pair.
    if (!serverDefault.empty() && serverDefault == row.apiPath) {
      out.push_back(make(ep, "", "split common embedder URL; omit api_path (server defaults)", 1));
    }
    out.push_back(
        make(ep, row.apiPath, "split common embedder URL into endpoint_url + api_path", 2));
  }
  if (path == "/v1" || path.starts_with("/v1/")) {
    out.push_back(make(origin + "/v1", "",
                       "heuristic: input path starts with /v1; omit api_path (server defaults to "
                       "/embeddings for most providers)",
                       3));
    out.push_back(make(origin + "/v1", "/embeddings",
                       "heuristic: input path starts with /v1; suggest api_path=/embeddings", 4));
  }
  if (path.ends_with("/embedder") || path.ends_with("/embedders")) {
    std::string rest = path;
    // The erase lengths 9 and 10 are the lengths of /embedder and /embedders, slash included. Any
    // slashes left at the end are stripped next, so /v1//embedder becomes /v1.
    if (rest.ends_with("/embedder")) rest.erase(rest.size() - 9);
    if (rest.ends_with("/embedders")) rest.erase(rest.size() - 10);
    while (rest.ends_with('/')) rest.pop_back();
    std::string ep = origin + rest;
    // When nothing but the embedder segment was present, the endpoint would be the bare origin, so
    // /v1 is supplied: /embedder gives origin/v1.
    if (ep == origin) ep = origin + "/v1";
    out.push_back(make(
        ep, "", "heuristic: removed trailing /embedder(s); omit api_path (server defaults)", 5));
    out.push_back(make(ep, "/embeddings",
                       "heuristic: removed trailing /embedder(s); suggest api_path=/embeddings",
                       6));
  }
  if (hint == "VOYAGE" && path.ends_with("/embeddings")) {
    std::string ep = joinOrigin(origin, path.substr(0, path.size() - 11));
    out.push_back(make(ep, "/embeddings",
                       "provider heuristic (VOYAGE): split '/embeddings' into api_path", 3));
  }
  if (path.find("/v1") == std::string::npos &&
      oneOf(hint, {"VLLM", "OPENAI", "VOYAGE", "LLAMA_CPP"})) {
    out.push_back(make(origin + "/v1", "",
                       "heuristic: add /v1 to endpoint_url for OpenAI-compatible embeddings", 6));
  }
  if (hint == "JINA" && path == "/") {
    out.push_back(make(origin, "",
                       "provider heuristic (JINA): use base URL and omit api_path (server "
                       "defaults)",
                       3));
  }
  return out;
}

std::vector<doctorCandidate> doctorRerankerCandidates(const std::string& origin,
                                                      const std::string& path,
                                                      const std::string& hint) {
  std::vector<doctorCandidate> out;
  for (const auto& row : kRerankerRows) {
    if (!path.ends_with(row.fullSuffix)) continue;
    std::string ep = splitEndpoint(origin, path, row);
    std::string apiPath = row.apiPath;
    // For this row the endpoint loses /v1, so these two providers get it back in api_path. The
    // origin plus /v1/rerank then joins to the URL that was entered.
    if (std::string_view(row.fullSuffix) == "/v1/rerank" && (hint == "JINA" || hint == "VOYAGE")) {
      apiPath = "/v1/rerank";
    }
    // /v2/rerank is also what doctorDefaultAPIPath returns for COHERE, which is why omitting it is
    // an equivalent suggestion.
    if (hint == "COHERE" && apiPath == "/v2/rerank") {
      out.push_back(make(ep, "", "split Cohere rerank URL; omit api_path (server defaults)", 1));
    }
    out.push_back(make(ep, apiPath, "split common rerank URL into endpoint_url + api_path", 2));
  }
  if (path.ends_with("/v1")) {
    out.push_back(make(origin + path, "/rerank",
                       "heuristic: endpoint_url ends with /v1; suggest api_path=/rerank", 4));
  }
  // This fallback ignores the input's host and path altogether and points at the public Cohere
  // origin. Its score of 10 is the highest among the reranker guesses.
  if (hint == "COHERE") {
    out.push_back(make(kCohereOrigin, "",
                       fmt::format("provider heuristic (COHERE): default endpoint_url={} and "
                                   "omit api_path",
                                   kCohereOrigin),
                       10));
  }
  if (path == "/") {
    if (hint == "JINA") {
      out.push_back(make(origin, "/v1/rerank",
                         "provider heuristic (JINA): suggest api_path=/v1/rerank for base URL", 3));
    } else if (hint == "VOYAGE") {
      out.push_back(make(origin, "/v1/rerank",
                         "provider heuristic (VOYAGE): suggest api_path=/v1/rerank for base URL",
                         3));
    }
  }
  return out;
}

// Two candidates are the same when endpoint, api_path, dialect and Gemini selection agree; notes,
// score and IsBaseline do not count. Dialect and Gemini fields are included so that variants
// sharing one URL stay separate, and the newlines keep adjacent fields from running together.
std::string dedupKey(const doctorCandidate& c) {
  std::string gemini;
  if (c.Gemini) {
    gemini = fmt::format("{}|{}|{}|{}", c.Gemini->Backend, c.Gemini->ProjectID, c.Gemini->Location,
                         c.Gemini->Auth);
  }
  std::string dialect =
      c.DashScopeAPIDialect ? shared::dashScopeDialectName(*c.DashScopeAPIDialect) : std::string();
  return c.EndpointURL + '\n' + c.APIPath + '\n' + dialect + '\n' + gemini;
}

}  // namespace

// DashScope, for every kind, and Gemini embedders have their own generators and return before the
// baseline is built. Other inputs get the baseline first, then the guesses for their kind. A
// Gemini embedder without a selection yields an empty list, which runDoctor turns into an error.
std::vector<doctorCandidate> doctorGenerateCandidatesForModelAndGemini(
    doctorKind kind, const std::string& rawHint, const doctorURL& u, const std::string& model,
    const std::optional<doctorGeminiSelection>& gemini) {
  const std::string upper = base::ToUpper(base::TrimSpace(rawHint));
  if (upper == "DASHSCOPE") return doctorDashScopeCandidates(kind, u, model);
  if (kind == shared::kKindEmbedder && upper == "GEMINI") {
    if (!gemini) return {};
    return doctorGeminiCandidates(u, *gemini);
  }
  const std::string origin = doctorOrigin(u);
  const std::string path = trimmedPath(u);
  std::vector<doctorCandidate> out;
  doctorCandidate base =
      make(path == "/" ? origin : origin + path, "",
           "baseline (often wrong): treat input as endpoint_url; omit api_path", 100);
  base.IsBaseline = true;
  // Being first matters: doctorDedupCandidates keeps the earliest of equal entries, so the
  // baseline wins over a later guess with the same endpoint and no api_path.
  out.push_back(std::move(base));
  std::vector<doctorCandidate> more;
  if (kind == shared::kKindLLM) {
    more = doctorLLMCandidates(origin, path, rawHint);
  } else if (kind == shared::kKindEmbedder) {
    more = doctorEmbedderCandidates(origin, path, rawHint);
  } else if (kind == shared::kKindReranker) {
    more = doctorRerankerCandidates(origin, path, rawHint);
  }
  for (auto& c : more) out.push_back(std::move(c));
  return out;
}

std::vector<doctorCandidate> doctorDedupCandidates(std::vector<doctorCandidate> list) {
  std::set<std::string> seen;
  std::vector<doctorCandidate> out;
  for (auto& c : list) {
    // insert reports true for a new key, so the first occurrence survives with its own score and
    // notes, and the input order is preserved. The key is built before the candidate is moved
    // from.
    if (seen.insert(dedupKey(c)).second) out.push_back(std::move(c));
  }
  return out;
}

// Verbose mode returns the list untouched. Otherwise the baseline goes, as does an explicit pair
// that spells out the default path for an endpoint already offered bare. With VLLM embeddings,
// origin/v1 plus /embeddings is hidden beside bare origin/v1.
std::vector<doctorCandidate> doctorFilterCandidatesForDisplay(doctorKind kind,
                                                              const std::string& hint,
                                                              std::vector<doctorCandidate> list,
                                                              bool verbose) {
  if (verbose) return list;
  std::optional<std::string> def = doctorDefaultAPIPath(kind, hint);
  // Gathered in a separate pass so that the order of the list does not matter, and from all
  // entries, the baseline included.
  std::set<std::string> bare;
  for (const auto& c : list) {
    if (c.APIPath.empty()) bare.insert(c.EndpointURL);
  }
  std::vector<doctorCandidate> kept;
  for (const auto& c : list) {
    if (c.IsBaseline) continue;
    if (def && !def->empty() && c.APIPath == *def && bare.contains(c.EndpointURL)) continue;
    // Copied, not moved, because the full list must stay intact for the fallback below.
    kept.push_back(c);
  }
  // Prevents filtering from leaving nothing. An LLM input of /v1 reduces to the baseline plus an
  // explicit /chat/completions pair; both are dropped above, so both are returned here.
  if (kept.empty()) return list;
  return kept;
}

// Trims and upper-cases the name itself, so callers may pass user text. LLM and reranker accept
// fixed lists, embedders defer to parseProviderType, and an unknown kind is refused.
bool doctorProviderTypeValidForKind(doctorKind kind, std::string_view rawName) {
  const std::string name = base::ToUpper(base::TrimSpace(rawName));
  if (kind == shared::kKindLLM) {
    return oneOf(name, {"VLLM", "OLLAMA", "OPENAI", "DASHSCOPE", "LLAMA_CPP", "OPEN_ROUTER",
                        "LITELLM_PROXY", "CUSTOM_OPENAI_COMPATIBLE"});
  }
  if (kind == shared::kKindEmbedder)
    return name.empty() ? false : shared::parseProviderType(name).has_value();
  if (kind == shared::kKindReranker) {
    return oneOf(name, {"TEI", "JINA", "VLLM", "COHERE", "VOYAGE", "DASHSCOPE", "LLAMA_CPP"});
  }
  return false;
}

// The path a server is expected to use when api_path is omitted; nullopt means no default can be
// stated. DASHSCOPE has none for any kind. For LLMs the answer does not depend on any other name,
// even an empty one, whereas embedders and rerankers need a valid provider.
std::optional<std::string> doctorDefaultAPIPath(doctorKind kind, std::string_view rawName) {
  const std::string name = base::ToUpper(base::TrimSpace(rawName));
  if (name == "DASHSCOPE") return std::nullopt;
  if (kind == shared::kKindLLM) return "/chat/completions";
  if (kind == shared::kKindEmbedder) {
    if (name == "TEI") return "/embed";
    if (name == "JINA") return "/v1/embeddings";
    if (name == "COHERE") return "/v2/embed";
    if (name == "GEMINI") return std::nullopt;
    // The providers with special paths have been handled by now, so this covers the remaining
    // valid ones. An empty or unknown name falls through to nullopt.
    if (doctorProviderTypeValidForKind(kind, name)) return "/embeddings";
    return std::nullopt;
  }
  if (kind == shared::kKindReranker) {
    if (name == "JINA") return "/v1/rerank";
    if (name == "COHERE") return "/v2/rerank";
    if (doctorProviderTypeValidForKind(kind, name)) return "/rerank";
  }
  return std::nullopt;
}

}  // namespace velmora::commands::doctor
