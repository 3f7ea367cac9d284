// Generic probes of candidates (a pool of six workers), ranking, and the
// ready-made create commands.
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "commands/doctor/doctor.h"
#include "commands/doctor/doctor_url.h"
#include "commands/shared/provider_vocab.h"
#include "net/context.h"
#include "net/url.h"

namespace velmora::commands::doctor {

// Probes candidate endpoints over HTTP, orders them by the outcome and writes a create command for
// a chosen one. doctorProbeCandidatesWithCredentials hands the candidates to a small pool; each
// worker runs doctorProbeCandidateWithCredentials, passes the result through doctorRedactProbe and
// stores it in the candidate. doctorRankCandidates and doctorSuggestedCreateCommandLines read that
// stored Probe, so they belong after the pool has joined; both also accept a candidate without
// one. A Gemini candidate takes its own path, and the function declared here serves the case with
// an API key.
doctorProbeResult doctorProbeGeminiDeveloperAPIKey(const net::Context& ctx,
                                                   doctorHTTPClient& client,
                                                   const doctorCandidate& c, const std::string& key,
                                                   std::chrono::steady_clock::time_point start,
                                                   std::chrono::nanoseconds timeout);

namespace {

constexpr int kProbeWorkers = 6;

using Clock = std::chrono::steady_clock;

bool isHTML(std::string_view lowerBody) {
  return lowerBody.find("<html") != std::string_view::npos ||
         lowerBody.find("<!doctype html") != std::string_view::npos;
}

// A status of 0 stands for no HTTP answer at all; consider relies on it to tell a dead connection
// from a refusal.
struct routeProbe {
  bool confirmed = false;
  int status = 0;
  std::string detail;
};

struct routeTexts {
  const char* name;    // "OpenAI-compatible: /v1/models"
  const char* marked;  // detail with the body marker
  // Searched for in a lowered body, so each entry must be lower case.
  std::vector<const char*> markers;
};

routeProbe probeRoute(const net::Context& ctx, doctorHTTPClient& client, const std::string& target,
                      const routeTexts& t, std::chrono::nanoseconds timeout) {
  auto r = doctorGetText(ctx, client, target, 16384, timeout);
  if (!r) return {false, 0, r.error().message()};
  const std::string body = base::ToLower(r->body);
  const int st = r->status;
  // HTML is ruled out before the status is judged, so a login page sent with 401 doesn't pass for
  // an API that asks for a key.
  if (isHTML(body)) {
    return {false, st,
            fmt::format("{} returned HTML (unexpected; might be a website/error page)", t.name)};
  }
  if (st == 401 || st == 403)
    return {true, st, fmt::format("{} reachable (auth required)", t.name)};
  if (st == 404) return {false, st, fmt::format("{} not found", t.name)};
  if (st >= 200 && st <= 499) {
    // A marker only improves the detail text. Without one, a 200 or a 405 still confirms the
    // route, worded as best-effort.
    for (const char* m : t.markers) {
      if (body.find(m) != std::string::npos) return {true, st, t.marked};
    }
    return {true, st, fmt::format("{} reachable (best-effort)", t.name)};
  }
  return {false, st, fmt::format("{} returned HTTP {}", t.name, st)};
}

const routeTexts kOpenAI{"OpenAI-compatible: /v1/models",
                         "OpenAI-compatible: /v1/models returned JSON-like payload",
                         {"\"data\"", "\"object\""}};
const routeTexts kTEI{"TEI: /info",
                      "TEI: /info returned model_id/max_batch_tokens",
                      {"model_id", "max_batch_tokens"}};
const routeTexts kOllama{
    "Ollama: /api/tags", "Ollama: /api/tags returned models list", {"\"models\""}};

doctorProbeResult failed(Error e, std::string target, Clock::time_point start) {
  doctorProbeResult r;
  r.Err = std::move(e);
  r.TargetURL = std::move(target);
  r.Duration = Clock::now() - start;
  return r;
}

}  // namespace

// Rewrites the three texts that may quote the key: details, URL and error message. With no key
// there is nothing to replace.
void doctorRedactProbe(doctorProbeResult& r, const std::string& key) {
  if (key.empty()) return;
  const std::vector<std::string> secrets{key};
  r.Details = base::RedactSecrets(r.Details, secrets);
  r.TargetURL = base::RedactSecrets(r.TargetURL, secrets);
  if (r.Err) r.Err = Error::WithCause(base::RedactSecrets(r.Err->message(), secrets), *r.Err);
}

doctorProbeResult doctorProbeCandidateWithCredentials(const net::Context& ctx, doctorKind,
                                                      doctorHTTPClient& client,
                                                      const doctorCandidate& c,
                                                      const doctorProbeCredentials& creds,
                                                      std::chrono::nanoseconds timeout) {
  // Taken once for the whole probe, so Duration covers the routes tried earlier as well as the one
  // reported.
  const auto start = Clock::now();
  auto answered = [&](const routeProbe& p, const std::string& target) {
    doctorProbeResult r;
    r.Reachable = true;
    r.Confirmed = p.confirmed;
    r.StatusCode = p.status;
    r.TargetURL = target;
    r.Details = p.detail;
    r.Duration = Clock::now() - start;
    return r;
  };
  auto plainGet = [&](const std::string& target, const std::string& detailHTML,
                      const std::string& detailOther) {
    auto r = doctorGetText(ctx, client, target, 2048, timeout);
    if (!r) return failed(r.error(), target, start);
    routeProbe p{false, r->status, isHTML(base::ToLower(r->body)) ? detailHTML : detailOther};
    return answered(p, target);
  };

  if (c.Gemini) {
    // Only this combination uses the key. Other Gemini candidates get a plain GET, which can show
    // that the host answers but leaves Confirmed false.
    if (c.Gemini->Backend == 1 && c.Gemini->Auth == "api-key" && !creds.apiKey.empty()) {
      return doctorProbeGeminiDeveloperAPIKey(ctx, client, c, creds.apiKey, start, timeout);
    }
    auto target = joinDoctorEndpointAndPath(c.EndpointURL, c.APIPath);
    if (!target) return failed(target.error(), c.EndpointURL, start);
    const std::string d =
        "Gemini API-version endpoint is reachable; no authenticated model operation was attempted";
    return plainGet(*target, d, d);
  }

  auto u = parseDoctorURL(c.EndpointURL);
  if (!u) return failed(u.error(), c.EndpointURL, start);
  const std::string origin = doctorOrigin(*u);
  std::string path = u->path;
  while (path.ends_with('/')) path.pop_back();
  const std::string base = origin + path;

  std::optional<doctorProbeResult> best;
  auto consider = [&](const std::string& target, const routeTexts& t) -> bool {
    routeProbe p = probeRoute(ctx, client, target, t, timeout);
    // A route with no HTTP answer is left out of best, so it can't hide a later route that did
    // answer.
    if (p.status == 0) return false;
    doctorProbeResult r = answered(p, target);
    if (r.Confirmed) {
      best = std::move(r);
      return true;
    }
    // Keeps the first unconfirmed answer; a later one doesn't replace it unless it is confirmed.
    if (!best) best = std::move(r);
    return false;
  };
  // A base already ending in /v1 gets only /models, which avoids /v1/v1/models. For a path of /v1/
  // the questions go to /v1/models, /v1/info, /info, /v1/api/tags and /api/tags, stopping at the
  // first confirmed one.
  std::string openai =
      base::ToLower(base).ends_with("/v1") ? base + "/models" : base + "/v1/models";
  if (consider(openai, kOpenAI)) return *best;
  if (consider(base + "/info", kTEI)) return *best;
  if (base != origin && consider(origin + "/info", kTEI)) return *best;
  if (consider(base + "/api/tags", kOllama)) return *best;
  if (base != origin && consider(origin + "/api/tags", kOllama)) return *best;
  if (best) return *best;
  // Reached only when none of the routes gave an HTTP status; this last GET to the endpoint itself
  // supplies the error or the answer to report.
  return plainGet(c.EndpointURL,
                  "response looks like HTML (possibly a website or error page), not an inference "
                  "API",
                  "reachable, but not confirmed as an inference API (no known diagnostic endpoint "
                  "matched)");
}

// The pointers must be non-null and distinct. A worker writes to its candidate without a lock,
// which works because the atomic counter gives each index to one worker.
Status doctorProbeCandidatesWithCredentials(const net::Context& ctx, doctorKind kind,
                                            doctorHTTPClient& client,
                                            std::vector<doctorCandidate*> candidates,
                                            const doctorProbeCredentials& creds,
                                            std::chrono::nanoseconds timeout) {
  if (candidates.empty()) return Ok();
  std::atomic<size_t> next{0};
  const int workers = std::min<int>(static_cast<int>(candidates.size()), kProbeWorkers);
  doctorWorkers pool;
  for (int w = 0; w < workers; ++w) {
    // If a worker can't be started, those already running still work through the list, since they
    // draw from the same counter.
    if (!pool.Start([&] {
          for (size_t i = next++; i < candidates.size(); i = next++) {
            if (ctx.Done()) return;
            doctorCandidate copy = *candidates[i];
            doctorProbeResult r =
                doctorProbeCandidateWithCredentials(ctx, kind, client, copy, creds, timeout);
            doctorRedactProbe(r, creds.apiKey);
            candidates[i]->Probe = std::move(r);
          }
        })) {
      break;
    }
  }
  return pool.Join();
}

// Confirmed candidates come first, then reachable ones, then the lower Score, with the URL to
// break ties. A confirmed candidate with Score 5 stands before one that is merely reachable with
// Score 1, and a missing Probe counts as neither.
void doctorRankCandidates(std::vector<doctorCandidate>& list) {
  std::stable_sort(
      list.begin(), list.end(), [](const doctorCandidate& a, const doctorCandidate& b) {
        const bool ac = a.Probe && a.Probe->Confirmed, bc = b.Probe && b.Probe->Confirmed;
        if (ac != bc) return ac;
        const bool ar = a.Probe && a.Probe->Reachable, br = b.Probe && b.Probe->Reachable;
        if (ar != br) return ar;
        if (a.Score != b.Score) return a.Score < b.Score;
        return a.EndpointURL < b.EndpointURL;
      });
}

std::string doctorShellQuote(std::string_view s) {
  return base::ShellHintValue(s, base::HintQuote::kSingle);
}

// Returns no lines when the probe found the model unavailable or access denied, or when the
// provider is empty or not valid for the kind, so a command known not to fit isn't offered. The
// function isn't given the API key; the command prompts for one where it is needed.
std::vector<std::string> doctorSuggestedCreateCommandLines(doctorKind kind,
                                                           const std::string& rawHint,
                                                           const doctorCandidate& c,
                                                           const std::string& model) {
  if (c.Probe && (c.Probe->ModelUnavailable || c.Probe->AccessDenied)) return {};
  const std::string hint = base::ToUpper(base::TrimSpace(rawHint));
  if (hint.empty() || !doctorProviderTypeValidForKind(kind, hint)) return {};
  std::vector<std::string> args;
  args.push_back("--display-name " + doctorShellQuote("<DISPLAY_NAME>"));
  args.push_back("--provider-type " + hint);
  args.push_back("--endpoint-url " + doctorShellQuote(c.EndpointURL));
  if (!c.APIPath.empty()) args.push_back("--api-path " + doctorShellQuote(c.APIPath));
  if (c.Gemini) {
    const bool cloud = c.Gemini->Backend == 2;
    args.push_back(std::string("--gemini-api-backend ") + (cloud ? "google-cloud" : "developer"));
    if (cloud) {
      args.push_back("--gemini-project-id " + doctorShellQuote(c.Gemini->ProjectID));
      args.push_back("--gemini-location " + doctorShellQuote(c.Gemini->Location));
    }
  }
  // A Gemini candidate gets this fixed model whatever the user named, and the fixed dimensionality
  // of 1536 below goes with it.
  std::string modelID = c.Gemini ? "gemini-embedding-2" : std::string(base::TrimSpace(model));
  if (modelID.empty()) modelID = "<MODEL_IDENTIFIER>";
  args.push_back("--model-identifier " + doctorShellQuote(modelID));
  if (c.DashScopeAPIDialect) {
    args.push_back("--dashscope-api-dialect " +
                   shared::dashScopeDialectName(*c.DashScopeAPIDialect));
  }
  if (kind == shared::kKindLLM) {
    args.push_back("--cred-api-key-prompt");
    args.push_back("--supports-chat");
  } else if (kind == shared::kKindEmbedder) {
    args.push_back(std::string("--dimensionality ") + (c.Gemini ? "1536" : "<DIMENSIONALITY>"));
    if (!c.Gemini || c.Gemini->Auth == "api-key") {
      args.push_back("--cred-api-key-prompt");
    } else {
      args.push_back("--cred-gcp");
      args.push_back("--cred-gcp-scope " +
                     doctorShellQuote("https://www.googleapis.com/auth/cloud-platform"));
    }
  } else {
    args.push_back("--cred-api-key-prompt");
  }
  std::vector<std::string> lines;
  lines.push_back(fmt::format("velmora {} create \\", kind));
  for (size_t i = 0; i < args.size(); ++i) {
    // All lines but the last end in a backslash, so the printed block can be pasted as one shell
    // command.
    lines.push_back("  " + args[i] + (i + 1 < args.size() ? " \\" : ""));
  }
  return lines;
}

std::string doctorFormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Anything below a millisecond is cut off, so 400 microseconds prints as 0s.
  const int64_t ms = duration_cast<milliseconds>(d).count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  int64_t h = ms / 3'600'000, m = (ms / 60'000) % 60, rest = ms % 60'000;
  std::string secs = fmt::format("{}", rest / 1000);
  if (rest % 1000 != 0) {
    // The zero padding keeps the place value: 61050 ms leaves rest at 1050, so 50 becomes 050,
    // then 05, and the result is 1m1.05s.
    std::string frac = fmt::format("{:03}", rest % 1000);
    while (frac.ends_with('0')) frac.pop_back();
    secs += "." + frac;
  }
  // Once hours appear, minutes and seconds are printed even when they are zero, as in 1h0m0s.
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, secs);
  if (m > 0) return fmt::format("{}m{}s", m, secs);
  return secs + "s";
}

}  // namespace velmora::commands::doctor
