// Fingerprinting: cheap GET questions that tell which inference server
// answers behind the URL, and whether it lists the model asked about.
#include <algorithm>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "commands/doctor/doctor.h"
#include "commands/doctor/doctor_url.h"
#include "commands/shared/provider_vocab.h"
#include "net/context.h"

namespace velmora::commands::doctor {
namespace {

// Sends GET questions to an inference server and turns the answers into an engine name plus notes.
// doctorProbeBases cuts the pasted URL down to one or two base addresses; doctorFingerprint asks
// the fixed paths under them in parallel, waits for the tasks, and only then reads the shared
// results into flags that pick the engine. If a model name was given, the three model checks run
// before that choice, one after another, and add their notes. doctorUpgradeProviderHint takes the
// finished result and decides whether the engine is usable as a provider for the kind being
// diagnosed.
constexpr const char* kDoctorKnownPathSuffixes[] = {"/v1/chat/completions",
                                                    "/chat/completions",
                                                    "/v1/completions",
                                                    "/completions",
                                                    "/v1/embeddings",
                                                    "/embeddings",
                                                    "/v2/embed",
                                                    "/embed",
                                                    "/embed_sparse",
                                                    "/v2/rerank",
                                                    "/v1/rerank",
                                                    "/rerank",
                                                    "/v1/models"};

constexpr const char* kFingerprintPaths[] = {
    "/info",    "/version",      "/metrics",  "/health", "/v1/models", "/ui", "/docs",
    "/swagger", "/openapi.json", "/api/tags", "/api/ps", "/api/list",  "/"};

// An engine marker has to appear within this many bytes of an answer. The model checks use larger
// limits, because a list of models must arrive whole to parse as JSON.
constexpr size_t kFingerprintBodyLimit = 2048;
constexpr int kFingerprintGate = 4;

// One answer to one fingerprint path. bodyPrefix is stored in lower case, so the markers compared
// with it must be lower case too; err means no HTTP answer came back, and statusCode then stays 0.
struct result {
  std::string path;
  int statusCode = 0;
  std::string bodyPrefix;
  bool err = false;
};

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

struct checkOutcome {
  bool found = false;
  std::string note;
};

// The shared first steps of the model checks; nullopt when the body is to be read.
std::optional<checkOutcome> answerProblem(const Result<doctorHTTPResponse>& r) {
  if (!r) return checkOutcome{false, r.error().message()};
  int st = r->status;
  if (st == 401 || st == 403)
    return checkOutcome{false, fmt::format("HTTP {} (auth required)", st)};
  if (st == 404) return checkOutcome{false, "HTTP 404 (endpoint not present)"};
  // Other 4xx codes such as 400 or 429 pass through and their body is searched, as do 3xx codes;
  // 500 and above stop here.
  if (st < 200 || st >= 500) return checkOutcome{false, fmt::format("HTTP {}", st)};
  return std::nullopt;
}

std::string lowerText(const nlohmann::json& j, const char* key) {
  // On a const nlohmann::json, operator[] is undefined for a missing key, so contains has to be
  // tested first.
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return "";
  return base::ToLower(j[key].get<std::string>());
}

// model must already be lower case, as doctorFingerprint passes it, since the ids are lowered
// before the comparison. A parsed, non-empty data array gives a definite yes or no; otherwise the
// raw text is searched.
checkOutcome doctorCheckOpenAiModels(const net::Context& ctx, doctorHTTPClient& client,
                                     const std::string& target, const std::string& model,
                                     std::chrono::nanoseconds timeout) {
  auto r = doctorGetText(ctx, client, target, 262144, timeout);
  if (auto p = answerProblem(r)) return *p;
  auto j = base::ParseJSONOrDiscarded(r->body);
  if (!j.is_discarded() && j.is_object() && j.contains("data") && j["data"].is_array() &&
      !j["data"].empty()) {
    for (const auto& e : j["data"]) {
      if (lowerText(e, "id") == model) return {true, "exact id match"};
    }
    return {false, "did not find exact id match in parsed /v1/models response"};
  }
  // Reached for an empty list, another JSON shape or a body that doesn't parse, for example one
  // cut off at the limit. A hit may be part of a longer id, hence the best-effort wording.
  if (contains(base::ToLower(r->body), model)) {
    return {true, "substring match in /v1/models response (best-effort)"};
  }
  return {false, "model string not found in /v1/models response (best-effort)"};
}

checkOutcome doctorCheckOllamaTags(const net::Context& ctx, doctorHTTPClient& client,
                                   const std::string& target, const std::string& model,
                                   std::chrono::nanoseconds timeout) {
  auto r = doctorGetText(ctx, client, target, 262144, timeout);
  if (auto p = answerProblem(r)) return *p;
  auto j = base::ParseJSONOrDiscarded(r->body);
  if (!j.is_discarded() && j.is_object() && j.contains("models") && j["models"].is_array() &&
      !j["models"].empty()) {
    for (const auto& e : j["models"]) {
      std::string name = lowerText(e, "name");
      if (name.empty()) name = lowerText(e, "model");
      if (name == model) return {true, "exact name match"};
      // Ollama names carry a tag, so llama3 matches llama3:8b. The colon in the prefix keeps it
      // from matching llama3.1:8b.
      if (name.starts_with(model + ":")) return {true, "prefix match (model:tag)"};
    }
    return {false, "did not find match in parsed response"};
  }
  if (contains(base::ToLower(r->body), model)) {
    return {true, "substring match in response (best-effort)"};
  }
  return {false, "model string not found in response (best-effort)"};
}

checkOutcome doctorCheckTeiInfo(const net::Context& ctx, doctorHTTPClient& client,
                                const std::string& target, const std::string& model,
                                std::chrono::nanoseconds timeout) {
  auto r = doctorGetText(ctx, client, target, 65536, timeout);
  if (auto p = answerProblem(r)) return *p;
  auto j = base::ParseJSONOrDiscarded(r->body);
  if (!j.is_discarded() && j.is_object() && j.contains("model_id") && j["model_id"].is_string() &&
      !j["model_id"].get<std::string>().empty()) {
    const std::string raw = j["model_id"].get<std::string>();
    const std::string id = base::ToLower(raw);
    if (id == model) return {true, "exact match"};
    // Works in both directions: bge-m3 matches a server that reports baai/bge-m3, and the long
    // name matches a server that reports the short one. model must not be empty here, since an
    // empty string is contained in every id.
    if (contains(id, model) || contains(model, id)) return {true, "partial match"};
    return {false, fmt::format("server reports model_id={}", base::Quote(raw))};
  }
  if (contains(base::ToLower(r->body), model)) {
    return {true, "substring match in /info response (best-effort)"};
  }
  return {false, "no model_id found in /info response (best-effort)"};
}

// Runs all three checks whatever the earlier ones found, so one base can give up to three notes,
// misses included. Each request has its own timeout, so a silent server can hold this up for about
// three times that long.
std::vector<std::string> doctorModelChecks(const net::Context& ctx, doctorHTTPClient& client,
                                           const std::string& base, const std::string& model,
                                           std::chrono::nanoseconds timeout) {
  std::vector<std::string> notes;
  auto add = [&](const checkOutcome& o, const char* yes, const char* no) {
    if (o.note.empty()) return;
    notes.push_back(std::string(o.found ? yes : no) + o.note);
  };
  add(doctorCheckOpenAiModels(ctx, client, base + "/v1/models", model, timeout),
      "model check: model appears in /v1/models: ",
      "model check: model not confirmed via /v1/models: ");
  add(doctorCheckOllamaTags(ctx, client, base + "/api/tags", model, timeout),
      "model check: model appears in /api/tags: ",
      "model check: model not confirmed via /api/tags: ");
  add(doctorCheckTeiInfo(ctx, client, base + "/info", model, timeout),
      "model check: /info model_id matches: ", "model check: /info model_id did not match: ");
  return notes;
}

}  // namespace

// Returns the addresses under which paths are tried, the most specific first and never an empty
// list. A path of /proxy/v1/chat/completions gives origin/proxy and then the origin, while
// /v1/chat/completions gives the origin alone.
std::vector<std::string> doctorProbeBases(const doctorURL& u) {
  const std::string origin = doctorOrigin(u);
  std::string path = u.path;
  while (path.ends_with('/')) path.pop_back();
  if (path.empty() || path == "/") return {origin};
  // The first suffix that fits wins, so longer forms must stand before their own tails in the
  // table. With /chat/completions ahead of /v1/chat/completions, a stray /v1 would stay in the
  // base.
  for (const char* suffix : kDoctorKnownPathSuffixes) {
    if (path.ends_with(suffix)) {
      path.erase(path.size() - std::string_view(suffix).size());
      break;
    }
  }
  if (path.empty()) path = "/";
  std::vector<std::string> bases;
  if (path != "/") bases.push_back(origin + path);
  if (bases.empty() || bases[0] != origin) bases.push_back(origin);
  return bases;
}

Result<doctorFingerprintResult> doctorFingerprint(const net::Context& ctx, doctorHTTPClient& client,
                                                  doctorKind, const doctorURL& u,
                                                  const std::string& model,
                                                  std::chrono::nanoseconds timeout) {
  const std::vector<std::string> bases = doctorProbeBases(u);
  std::counting_semaphore<kFingerprintGate> gate(kFingerprintGate);
  std::mutex mu;
  std::vector<result> results;
  results.reserve(13 * std::max<size_t>(bases.size(), 1));
  // Declared after gate, mu and results, which its tasks use by reference, so it is destroyed
  // before them.
  doctorWorkers tasks;
  bool starting = true;
  for (const std::string& base : bases) {
    for (const char* path : kFingerprintPaths) {
      if (!starting) break;
      // base and path are captured by value because a task can outlive the loop iteration that
      // named them. Inside, base::ToLower still means the namespace, as lookup before :: skips
      // variables.
      starting = tasks.Start([&, base, path] {
        result r{.path = path};
        {
          // Released however the request ends, so that no other task waits
          // for good on a worker that ran out of memory.
          gate.acquire();
          struct Release {
            std::counting_semaphore<kFingerprintGate>& gate;
            ~Release() { gate.release(); }
          } release{gate};
          auto got = doctorGetText(ctx, client, base + path, kFingerprintBodyLimit, timeout);
          if (got) {
            r.statusCode = got->status;
            r.bodyPrefix = base::ToLower(got->body);
          } else {
            r.err = true;
          }
        }
        std::lock_guard lock(mu);
        results.push_back(std::move(r));
      });
    }
  }
  // Join must come before the loop below, which reads results without taking mu.
  VELMORA_TRY(tasks.Join());

  bool ollamaBanner = false, litellmUI = false, teiInfo = false, vllmMetrics = false,
       vllmVersion = false, ollamaTags = false, openaiModels = false, docs = false;
  // Flags are set but not cleared in this loop, so the order in which the tasks finished doesn't
  // matter, and a hit under either base counts for the whole URL.
  for (const auto& r : results) {
    if (r.err || r.statusCode == 0) continue;
    const std::string& b = r.bodyPrefix;
    const std::string& p = r.path;
    if (p == "/" && contains(b, "ollama is running")) ollamaBanner = true;
    if (p == "/ui" && contains(b, "litellm")) litellmUI = true;
    if (p == "/info" && (contains(b, "model_id") || contains(b, "max_batch_tokens")))
      teiInfo = true;
    if (p == "/metrics" && contains(b, "vllm_")) vllmMetrics = true;
    if (p == "/version" && contains(b, "version")) vllmVersion = true;
    if ((p == "/api/tags" || p == "/api/list") && contains(b, "\"models\"")) ollamaTags = true;
    if (p == "/v1/models" && (contains(b, "\"data\"") || contains(b, "\"object\""))) {
      openaiModels = true;
    }
    if ((p == "/docs" || p == "/swagger" || p == "/openapi.json") && r.statusCode >= 200 &&
        r.statusCode <= 499) {
      docs = true;
    }
  }

  doctorFingerprintResult fp;
  if (!model.empty()) {
    const std::string lower = base::ToLower(model);
    for (const std::string& base : bases) {
      // After cancellation the notes gathered so far are kept and the engine is still chosen.
      if (ctx.Done()) break;
      for (auto& note : doctorModelChecks(ctx, client, base, lower, timeout)) {
        // Two bases often give the same wording, such as HTTP 404 for /api/tags on both, and it
        // should show up once.
        if (std::find(fp.Notes.begin(), fp.Notes.end(), note) == fp.Notes.end()) {
          fp.Notes.push_back(std::move(note));
        }
      }
    }
  }
  // The order settles servers that show several signs, with the narrower signs first. A vLLM
  // server also answers /v1/models, so the OpenAI-compatible branch must stay behind it or it
  // would hide VLLM.
  if (teiInfo) {
    fp.Engine = "TEI";
    fp.Notes.push_back("fingerprint: /info looks like TEI (found model_id/max_batch_tokens)");
  } else if (litellmUI) {
    fp.Engine = "LITELLM_PROXY";
    fp.Notes.push_back(
        "fingerprint: /ui looks like a LiteLLM proxy admin UI (found 'litellm' in body)");
  } else if (ollamaTags || ollamaBanner) {
    fp.Engine = "OLLAMA";
    fp.Notes.push_back("fingerprint: /api/tags|/api/list or root banner looks like Ollama");
  } else if (vllmMetrics || vllmVersion) {
    fp.Engine = "VLLM";
    fp.Notes.push_back("fingerprint: /version or /metrics looks like vLLM");
  } else if (openaiModels) {
    fp.Engine = "OPENAI_COMPATIBLE";
    fp.Notes.push_back("fingerprint: /v1/models responded like an OpenAI-compatible server");
    if (docs) {
      fp.Notes.push_back(
          "hint: server also exposes docs (/docs|/swagger|/openapi.json) (best-effort)");
    }
  } else {
    if (docs)
      fp.Notes.push_back("hint: server exposes docs (/docs|/swagger|/openapi.json) (best-effort)");
    const std::string path = base::ToLower(u.path);
    if (path.starts_with("/api/")) {
      fp.Notes.push_back("shape hint: input path starts with /api/ (often Ollama-native API)");
    } else if (path.starts_with("/v1/")) {
      fp.Notes.push_back("shape hint: input path starts with /v1/ (OpenAI-compatible API surface)");
    } else if (path.starts_with("/embed") || path.starts_with("/rerank")) {
      fp.Notes.push_back(
          "shape hint: input path looks embedding/rerank oriented (/embed, /rerank)");
    }
  }
  return fp;
}

// Returns a provider and a note. An empty provider with a note means the sign was seen but can't
// be used for this kind. An empty provider with nullopt means there is nothing to say, which is
// also the result for TEI with an LLM and for OPENAI_COMPATIBLE.
std::pair<std::string, std::optional<std::string>> doctorUpgradeProviderHint(
    doctorKind kind, const doctorFingerprintResult& fp) {
  const bool llm = kind == shared::kKindLLM;
  if (fp.Engine == "TEI" && !llm) {
    return {"TEI", "inferred provider TEI from endpoint fingerprint"};
  }
  if (fp.Engine == "VLLM") {
    return {"VLLM", "inferred provider VLLM from endpoint fingerprint (OpenAI-compatible surface)"};
  }
  if (fp.Engine == "OLLAMA" && llm) {
    return {"OLLAMA", "inferred provider OLLAMA from endpoint fingerprint"};
  }
  if (fp.Engine == "LITELLM_PROXY") {
    if (llm)
      return {"LITELLM_PROXY", "inferred provider LITELLM_PROXY from endpoint fingerprint (/ui)"};
    return {"",
            "fingerprint indicates a LiteLLM proxy (/ui), but provider type depends on the "
            "underlying backend for embedders/rerankers"};
  }
  return {"", std::nullopt};
}

}  // namespace velmora::commands::doctor
