// The provider branches of the doctor: Gemini embedders (backend, project and
// location; a Developer API key probed through a real embedding request) and
// DashScope (hosts, routes and dialects; active dialect probes and the
// regional diagnosis after HTTP 401). Also the join of an endpoint and an
// API path that every probe uses.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/doctor/doctor.h"
#include "commands/doctor/doctor_url.h"
#include "commands/shared/provider_vocab.h"
#include "net/context.h"
#include "net/url.h"

namespace velmora::commands::doctor {

using Clock = std::chrono::steady_clock;

// ---- join -------------------------------------------------------------------------

Result<std::string> joinDoctorEndpointAndPath(const std::string& endpoint,
                                              const std::string& apiPath) {
  // Both parts must parse before anything is joined: the endpoint needs a scheme and a host, while
  // the API path may have neither and must start with a slash. So "/v1" is accepted as an API path
  // and "v1" is refused.
  auto e = parseDoctorURL(endpoint);
  if (!e || e->scheme.empty() || e->host.empty()) {
    return Failf("invalid endpoint URL {}", base::Quote(endpoint));
  }
  auto p = parseDoctorURL(apiPath);
  if (!p || !p->scheme.empty() || !p->host.empty() || !p->path.starts_with('/')) {
    return Failf("invalid API path {}", base::Quote(apiPath));
  }
  // A query may come from one side only, so the two are never merged. The copy taken from the
  // endpoint below keeps its query unless the API path brings one.
  if (!e->rawQuery.empty() && !p->rawQuery.empty()) {
    return Fail("endpoint URL and API path cannot both contain query parameters");
  }
  // Both paths are decoded first and the joined text is escaped once, so an escape already
  // present, such as "%20", is not escaped a second time. An escape that cannot be decoded on
  // either side is reported against the API path.
  auto decodedBase = net::UnescapePath(e->path);
  auto decodedAPI = net::UnescapePath(p->path);
  if (!decodedBase || !decodedAPI) return Failf("invalid API path {}", base::Quote(apiPath));
  // Trailing slashes go from the base because the API path brings its own leading one: "/base/"
  // and "/v1" give "/base/v1", and a base of "/" gives just "/v1".
  std::string basePath = *decodedBase;
  while (basePath.ends_with('/')) basePath.pop_back();
  doctorURL out = *e;
  out.path = net::EscapePath(basePath + *decodedAPI);
  if (!p->rawQuery.empty()) out.rawQuery = p->rawQuery;
  return out.String();
}

// ---- Gemini -----------------------------------------------------------------------

namespace {

// These values must agree with the Backend numbers documented at doctorGeminiSuggestion, since
// they are stored there unchanged.
constexpr int kDeveloper = 1;
constexpr int kGoogleCloud = 2;

// Reads project and location out of a resource path: "/v1/projects/p1/locations/eu/x" gives {"p1",
// "eu"}. Without such a run of segments both strings are empty, which resolveGeminiSelection takes
// as "not given".
std::pair<std::string, std::string> doctorGeminiCloudCoordinates(const doctorURL& u) {
  std::string_view p = u.path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  std::vector<std::string> seg = base::Split(p, "/");
  // The bound keeps i + 3 inside the list, so a path ending at "locations" gives no match.
  // Segments are decoded only after the split, so an escaped slash stays within its segment.
  for (size_t i = 0; i + 3 < seg.size(); ++i) {
    if (seg[i] == "projects" && seg[i + 2] == "locations") {
      auto proj = net::UnescapePath(seg[i + 1]);
      auto loc = net::UnescapePath(seg[i + 3]);
      if (proj && loc) return {*proj, *loc};
    }
  }
  return {};
}

// Cuts the path at the version segment, since the version is returned separately as APIPath and
// would otherwise appear twice after the join. With "/v1beta", "/proxy/v1beta/models/m" becomes
// "/proxy" behind the origin.
std::string doctorGeminiEndpointBeforeAPIVersion(const doctorURL& u, std::string_view version) {
  const std::string origin = doctorOrigin(u);
  std::string path = u.path;
  while (path.ends_with('/')) path.pop_back();
  if (path.empty() || path == "/") return origin;
  size_t at = path.find(version);
  // The version must fill its segment: looking for "/v1" in "/v1beta/models" finds position 0, but
  // the next character is "b", so the path is kept whole. Only the first occurrence is examined.
  if (at != std::string::npos &&
      (at + version.size() == path.size() || path[at + version.size()] == '/')) {
    path.erase(at);
    while (path.ends_with('/')) path.pop_back();
  }
  return origin + path;
}

// Tells an HTTP 400 caused by the key from one caused by the request, by looking for a reason such
// as "API_KEY_INVALID" in error.details. Anything that does not have that shape, including JSON
// cut short by the read limit, counts as not rejected.
bool doctorGeminiAPIKeyRejected(const std::string& body) {
  auto j = base::ParseJSONOrDiscarded(body);
  if (j.is_discarded() || !j.is_object() || !j.contains("error") || !j["error"].is_object()) {
    return false;
  }
  // value() throws on anything but an object, so the is_object test on "error" above has to come
  // first. The default array turns missing details into an empty loop.
  const auto& details = j["error"].value("details", nlohmann::json::array());
  if (!details.is_array()) return false;
  for (const auto& d : details) {
    if (d.is_object() && d.contains("reason") && d["reason"].is_string() &&
        base::ToUpper(base::TrimSpace(d["reason"].get<std::string>())).starts_with("API_KEY_")) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Only these exact hosts are known, compared without regard to case or outer spaces. For the
// Google Cloud hosts the location follows from the name; a custom host gives nothing, and
// resolveGeminiSelection then demands the backend flag.
std::optional<geminiHost> doctorGeminiHostHint(std::string_view rawHost) {
  const std::string host = base::ToLower(base::TrimSpace(rawHost));
  if (host == "generativelanguage.googleapis.com") return geminiHost{kDeveloper, ""};
  if (host == "aiplatform.googleapis.com") return geminiHost{kGoogleCloud, "global"};
  if (host == "aiplatform.us.rep.googleapis.com") return geminiHost{kGoogleCloud, "us"};
  if (host == "aiplatform.eu.rep.googleapis.com") return geminiHost{kGoogleCloud, "eu"};
  return std::nullopt;
}

Result<std::optional<doctorGeminiSelection>> resolveGeminiSelection(
    cli::Command& cmd, const shared::geminiEndpointFlagValues& flags, const doctorURL& u) {
  const shared::geminiEndpointFlagValues* v = &flags;
  // Tests whether a flag was given, not whether it has a value, so an explicitly empty project or
  // location can be refused instead of being replaced by a default.
  auto changed = [&](const char* f) { return cmd.Flags().Changed(f); };
  auto hostHint = doctorGeminiHostHint(u.Hostname());
  int backend = 0;
  // The flag outranks the host, which lets a proxy or custom host be used with either backend.
  if (changed("gemini-api-backend")) {
    std::string b = base::ToLower(base::TrimSpace(v->apiBackend));
    if (b == "developer") {
      backend = kDeveloper;
    } else if (b == "google-cloud") {
      backend = kGoogleCloud;
    } else {
      return Fail("--gemini-api-backend must be one of: developer, google-cloud");
    }
  } else if (hostHint) {
    backend = hostHint->backend;
  } else {
    return Fail(
        "custom Gemini endpoints require --gemini-api-backend developer or --gemini-api-backend "
        "google-cloud");
  }
  auto [pathProject, pathLocation] = doctorGeminiCloudCoordinates(u);
  // The Developer backend carries no project or location, so flags for them are refused, and
  // coordinates found in the path are dropped without an error.
  if (backend == kDeveloper) {
    if (changed("gemini-project-id")) {
      return Fail("--gemini-project-id is valid only with --gemini-api-backend google-cloud");
    }
    if (changed("gemini-location")) {
      return Fail("--gemini-location is valid only with --gemini-api-backend google-cloud");
    }
    return std::optional<doctorGeminiSelection>(doctorGeminiSelection{kDeveloper, "", ""});
  }
  if (backend == kGoogleCloud) {
    // With no project in the path or the flags, a placeholder goes into the selection so that a
    // suggestion can still be made; the user has to fill it in.
    std::string project = pathProject.empty() ? "<GCP_PROJECT_ID>" : pathProject;
    if (changed("gemini-project-id")) {
      project = std::string(base::TrimSpace(v->projectID));
      if (project.empty()) return Fail("--gemini-project-id must not be empty");
    }
    // The location is settled in the order flag, path, host, "global". A path with "locations/eu"
    // therefore wins over the "us" implied by a host, and --gemini-location wins over both.
    std::string location = pathLocation;
    if (location.empty() && hostHint) location = hostHint->location;
    if (location.empty()) location = "global";
    if (changed("gemini-location")) {
      location = std::string(base::TrimSpace(v->location));
      if (location.empty()) return Fail("--gemini-location must not be empty");
    }
    return std::optional<doctorGeminiSelection>(
        doctorGeminiSelection{kGoogleCloud, project, location});
  }
  // The branches above set one of the two backends or return, so this is reached only if another
  // backend value is added without its own block.
  return Fail("could not determine Gemini API backend");
}

// Candidates differ only in credential kind: Developer gives "api-key" with score 1 and "adc" with
// score 2, while Google Cloud gives a single "adc" with score 1. Endpoint and api_path are the
// same for both.
std::vector<doctorCandidate> doctorGeminiCandidates(const doctorURL& u,
                                                    const doctorGeminiSelection& sel) {
  const std::string apiPath = sel.Backend == kGoogleCloud ? "/v1" : "/v1beta";
  const std::string endpoint = doctorGeminiEndpointBeforeAPIVersion(u, apiPath);
  std::vector<std::string> baseNotes = {
      "Gemini api_path is the API version; the SDK constructs the model operation path"};
  if (!u.rawQuery.empty()) {
    baseNotes.push_back(
        "discarded endpoint query because Gemini endpoint URLs prohibit query parameters");
  }
  std::vector<std::string> kinds = sel.Backend == kDeveloper
                                       ? std::vector<std::string>{"api-key", "adc"}
                                       : std::vector<std::string>{"adc"};
  std::vector<doctorCandidate> out;
  for (size_t i = 0; i < kinds.size(); ++i) {
    doctorCandidate c;
    c.EndpointURL = endpoint;
    c.APIPath = apiPath;
    c.Notes = baseNotes;
    if (kinds[i] == "adc" && sel.Backend == kDeveloper) {
      c.Notes.push_back(
          "Developer ADC requires an effective quota project for x-goog-user-project; ambient ADC "
          "may already supply it, while --cred-gcp-quota is an explicit portable override");
    }
    c.Score = static_cast<int>(i) + 1;
    c.Gemini = doctorGeminiSuggestion{sel.Backend, sel.ProjectID, sel.Location, kinds[i]};
    out.push_back(std::move(c));
  }
  return out;
}

// Sends one small embedding request with a fixed model, so the outcome speaks for the key and the
// endpoint and not for the model the user named. The start time comes from the caller, so Duration
// also counts whatever passed between that moment and this call.
doctorProbeResult doctorProbeGeminiDeveloperAPIKey(const net::Context& ctx,
                                                   doctorHTTPClient& client,
                                                   const doctorCandidate& c, const std::string& key,
                                                   Clock::time_point start,
                                                   std::chrono::nanoseconds timeout) {
  doctorProbeResult r;
  auto done = [&]() -> doctorProbeResult {
    r.Duration = Clock::now() - start;
    return r;
  };
  auto root = joinDoctorEndpointAndPath(c.EndpointURL, c.APIPath);
  if (!root) {
    r.Err = root.error();
    r.TargetURL = c.EndpointURL;
    return done();
  }
  // A trailing slash would double up with the one the suffix begins with. An endpoint without a
  // path and an api_path of "/v1beta" give the request path
  // "/v1beta/models/gemini-embedding-2:embedContent".
  std::string target = *root;
  while (target.ends_with('/')) target.pop_back();
  target += "/models/gemini-embedding-2:embedContent";
  r.TargetURL = target;
  const std::string body =
      R"({"model":"models/gemini-embedding-2","content":{"parts":[{"text":"Velmora connectivity test"}]},"outputDimensionality":128})";
  // A credential travels: redirects are never followed.
  auto resp = client.Do(ctx.WithTimeout(timeout), "POST", target,
                        {{"Content-Type", "application/json"}, {"x-goog-api-key", key}}, body,
                        16384, false);
  // A transport error leaves Reachable false and StatusCode 0; from here on, any HTTP answer at
  // all counts as reachable.
  if (!resp) {
    r.Err = resp.error();
    return done();
  }
  r.Reachable = true;
  r.StatusCode = resp->status;
  const int st = resp->status;
  if (st >= 200 && st <= 299) {
    r.Confirmed = true;
    r.Details = "Gemini Developer API key verified with gemini-embedding-2";
  } else if (st == 401 || st == 403 || (st == 400 && doctorGeminiAPIKeyRejected(resp->body))) {
    r.AccessDenied = true;
    r.Details = fmt::format(
        "Gemini Developer API key was rejected (HTTP {}); verify the key and API access", st);
  } else if (st == 404) {
    r.ModelUnavailable = true;
    r.Details =
        "Gemini embedding operation was not found; verify the endpoint prefix and API version";
  } else if (st == 429) {
    r.Details = "Gemini endpoint is rate limited; credentials could not be conclusively verified";
  } else if (st >= 300 && st <= 399) {
    r.Details = fmt::format(
        "Gemini embedding probe was redirected (HTTP {}); redirects are not followed when a "
        "credential is sent",
        st);
  } else {
    r.Details =
        fmt::format("Gemini embedding probe returned HTTP {}; credentials were not verified", st);
  }
  return done();
}

// ---- DashScope ----------------------------------------------------------------------

namespace {

// An empty SharedHost marks a region reached only through workspace hosts; the regional diagnosis
// has no address to try there and skips it.
struct dashScopeRegion {
  std::string ID, Name, SharedHost;
};

constexpr const char* kBeijingHost = "dashscope.aliyuncs.com";
constexpr const char* kSingaporeHost = "dashscope-intl.aliyuncs.com";
constexpr const char* kUSHost = "dashscope-us.aliyuncs.com";
constexpr const char* kWorkspaceDomain = "maas.aliyuncs.com";

// The order matters: doctorProbeDashScope tries the shared hosts from the top until its budget
// runs out, so the first rows are the ones a small budget reaches.
const std::vector<dashScopeRegion>& dashScopeRegions() {
  static const std::vector<dashScopeRegion> regions = {
      {"cn-beijing", "China (Beijing)", kBeijingHost},
      {"ap-southeast-1", "Singapore", kSingaporeHost},
      {"us-east-1", "US (Virginia)", kUSHost},
      {"cn-hongkong", "China (Hong Kong)", std::string("cn-hongkong.") + kBeijingHost},
      {"eu-central-1", "Germany (Frankfurt)", ""},
      {"ap-northeast-1", "Japan (Tokyo)", ""},
  };
  return regions;
}

std::string normalizeHost(std::string_view h) {
  std::string s = base::ToLower(base::TrimSpace(h));
  // A fully qualified name may end in a dot; dropping it lets such a host equal the table entries.
  if (s.ends_with('.')) s.pop_back();
  return s;
}

// Matches a shared host exactly, or a workspace host by its ending:
// "ws1.ap-southeast-1.maas.aliyuncs.com" gives Singapore. A host can pass dashScopeHostRecognized
// and still have no region here, and then no regional diagnosis is made.
std::optional<dashScopeRegion> dashScopeRegionForHost(std::string_view rawHost) {
  const std::string host = normalizeHost(rawHost);
  for (const auto& r : dashScopeRegions()) {
    if (!r.SharedHost.empty() && host == r.SharedHost) return r;
    if (host.ends_with("." + r.ID + "." + kWorkspaceDomain)) return r;
  }
  return std::nullopt;
}

// The route points into the table from shared::dashScopeRoutes(), which must outlive the match;
// prefix is what stood before the route's path.
struct routeMatch {
  const shared::dashScopeRoute* route = nullptr;
  std::string prefix;
};

// Matches by ending, so a proxy prefix survives: "/proxy" followed by a route's path yields that
// route with prefix "/proxy". The first route in table order wins, and routes of another kind are
// passed over.
std::optional<routeMatch> dashScopeRouteMatchingPath(doctorKind kind, std::string path) {
  while (path.ends_with('/')) path.pop_back();
  for (const auto& r : shared::dashScopeRoutes()) {
    if (r.Kind != kind) continue;
    if (path == r.APIPath || path.ends_with(r.APIPath)) {
      return routeMatch{&r, path.substr(0, path.size() - r.APIPath.size())};
    }
  }
  return std::nullopt;
}

// Picks the dialect to rank first and a label for how it was chosen. An embedder model of
// "Qwen3-VL-Embedding" is lowered and found in the list, giving dialect 2; any other embedder
// name, even an empty one, gives 1.
std::pair<int, std::string> dashScopePreferredDialect(doctorKind kind, const std::string& model) {
  const std::string m = base::ToLower(base::TrimSpace(model));
  if (kind == shared::kKindLLM) return {6, "PROVIDER_DEFAULT"};
  if (kind == shared::kKindEmbedder) {
    if (m == "qwen3-vl-embedding" || m == "multimodal-embedding-v1" ||
        m == "tongyi-embedding-vision-plus" || m == "tongyi-embedding-vision-flash") {
      return {2, "MODEL_CATALOG"};
    }
    return {1, "PROVIDER_DEFAULT"};
  }
  if (kind == shared::kKindReranker) return {5, "PROVIDER_DEFAULT"};
  return {0, ""};
}

// Builds the smallest useful inference request for a dialect, with output held to one token or one
// result where the format has such a setting. Only dialect 6 looks at the kind, because its chat
// and embedding bodies differ.
Result<std::string> dashScopeProbeBody(doctorKind kind, int dialect, const std::string& model) {
  using nlohmann::json;  // sorted keys, compact
  json msgText = json::array({json{{"content", "Reply OK"}, {"role", "user"}}});
  switch (dialect) {
    case 1:
      return json{{"input", {{"texts", {"Velmora doctor probe"}}}}, {"model", model}}.dump();
    case 2:
      return json{{"input", {{"contents", json::array({json{{"text", "Velmora doctor probe"}}})}}},
                  {"model", model}}
          .dump();
    case 3:
      return json{
          {"input", {{"messages", msgText}}}, {"model", model}, {"parameters", {{"max_tokens", 1}}}}
          .dump();
    case 4:
      return json{
          {"input",
           {{"messages", json::array({json{{"content", json::array({json{{"text", "Reply OK"}}})},
                                           {"role", "user"}}})}}},
          {"model", model},
          {"parameters", {{"max_tokens", 1}}}}
          .dump();
    case 5:
      return json{{"input", {{"documents", {"Velmora"}}, {"query", "Velmora"}}},
                  {"model", model},
                  {"parameters", {{"top_n", 1}}}}
          .dump();
    case 6:
      if (kind == shared::kKindLLM) {
        return json{{"max_tokens", 1}, {"messages", msgText}, {"model", model}}.dump();
      }
      if (kind == shared::kKindEmbedder) {
        return json{{"input", {"Velmora doctor probe"}}, {"model", model}}.dump();
      }
      // Reported as an error instead of sending a guessed body; the probe stores it in Err without
      // contacting the endpoint.
      return Failf("OpenAI-compatible dialect is not valid for {}", kind);
    case 7:
      return json{{"documents", {"Velmora"}}, {"model", model}, {"query", "Velmora"}, {"top_n", 1}}
          .dump();
    default:
      return Failf("unsupported DashScope API dialect {}", shared::dashScopeDialectName(dialect));
  }
}

struct providerError {
  std::string code, message;
};
// Accepts both error shapes, a nested "error" object or "code" and "message" at the top level, and
// prefers the nested one. Any JSON object gives a result, with empty strings for missing fields;
// other input gives none.
std::optional<providerError> dashScopeProviderError(const std::string& body) {
  auto j = base::ParseJSONOrDiscarded(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto text = [](const nlohmann::json& o, const char* k) {
    // The contains test must come first: operator[] on a const json object requires the key to
    // exist.
    return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
  };
  if (j.contains("error") && j["error"].is_object()) {
    return providerError{text(j["error"], "code"), text(j["error"], "message")};
  }
  return providerError{text(j, "code"), text(j, "message")};
}

// Both a mention of "model" and one of the phrases are needed: "Model does not exist" matches,
// "url does not exist" does not.
bool dashScopeErrorSaysModelUnavailable(const std::string& message) {
  const std::string m = base::ToLower(message);
  if (m.find("model") == std::string::npos) return false;
  for (const char* s : {"not exist", "does not exist", "not supported", "unavailable"}) {
    if (m.find(s) != std::string::npos) return true;
  }
  return false;
}

// Returns the code in a fixed spelling for the report, whatever case the provider used. Two codes
// are conclusive alone; InvalidParameter also covers other bad input, so its message has to say
// that the model is the problem.
std::optional<std::string> dashScopeUnavailableModelError(const std::string& code,
                                                          const std::string& message) {
  const std::string c = base::ToLower(base::TrimSpace(code));
  if (c == "model_not_found") return "model_not_found";
  if (c == "model.unsupported") return "Model.Unsupported";
  if (c == "invalidparameter" && dashScopeErrorSaysModelUnavailable(message)) {
    return "InvalidParameter";
  }
  return std::nullopt;
}

// Tests one endpoint, path and dialect together with a real inference request. Failures before the
// request leave Reachable false with Err set, which doctorProbeDashScope relies on to tell them
// from an HTTP 401.
doctorProbeResult doctorProbeDashScopeCandidate(const net::Context& ctx, doctorHTTPClient& client,
                                                doctorKind kind, const std::string& model,
                                                const std::string& key, const doctorCandidate& c,
                                                std::chrono::nanoseconds limit) {
  const auto start = Clock::now();
  doctorProbeResult r;
  // Each return goes through here so that the key is also redacted from early errors and transport
  // errors.
  auto done = [&]() -> doctorProbeResult {
    r.Duration = Clock::now() - start;
    doctorRedactProbe(r, key);
    return r;
  };
  if (!c.DashScopeAPIDialect) {
    r.Err = Error("DashScope candidate has no API dialect");
    return done();
  }
  auto target = joinDoctorEndpointAndPath(c.EndpointURL, c.APIPath);
  if (!target) {
    r.Err = target.error();
    r.TargetURL = c.EndpointURL;
    return done();
  }
  r.TargetURL = *target;
  auto body = dashScopeProbeBody(kind, *c.DashScopeAPIDialect, model);
  if (!body) {
    r.Err = body.error();
    return done();
  }
  // A credential travels: redirects are never followed.
  auto resp = client.Do(ctx.WithTimeout(limit), "POST", *target,
                        {{"Authorization", "Bearer " + key},
                         {"Content-Type", "application/json"},
                         {"User-Agent", kDoctorUserAgent}},
                        *body, 65537, false);
  if (!resp) {
    r.Err = resp.error();
    return done();
  }
  r.Reachable = true;
  const int st = r.StatusCode = resp->status;
  if (st >= 200 && st <= 299) {
    r.Confirmed = true;
    r.Details = fmt::format(
        "DashScope API dialect verified by successful inference response (HTTP {})", st);
  } else if (st == 401) {
    r.Details =
        "DashScope active dialect probe inconclusive: authentication failed (HTTP 401); API keys "
        "must match the regional, workspace, and billing plan endpoint";
  } else {
    r.Details = fmt::format("DashScope active dialect probe inconclusive: HTTP {}", st);
    // The request reads up to 65537 bytes, one more than is accepted here. A body of that full
    // size may have been cut off, so it is not parsed and the plain HTTP message stands.
    if (resp->body.size() <= 65536) {
      if (auto pe = dashScopeProviderError(resp->body)) {
        if (auto canon = dashScopeUnavailableModelError(pe->code, pe->message)) {
          r.ModelUnavailable = true;
          r.Details = fmt::format(
              "DashScope model {} is unavailable to this API key at this endpoint (HTTP {}, {}); "
              "use a model supported in this region and workspace",
              base::Quote(model), st, *canon);
        } else if (base::EqualFold(base::TrimSpace(pe->code), "AccessDenied")) {
          r.AccessDenied = true;
          r.Details = fmt::format(
              "DashScope denied this API key access to model {} at this endpoint (HTTP {}, "
              "AccessDenied); verify model entitlement and regional/workspace availability",
              base::Quote(model), st);
        }
      }
    }
  }
  return done();
}

}  // namespace

// The leading dot makes the endings match whole labels: "ws1.maas.aliyuncs.com" is recognized,
// "xmaas.aliyuncs.com" is not.
bool dashScopeHostRecognized(std::string_view rawHost) {
  const std::string host = normalizeHost(rawHost);
  return host == kBeijingHost || host == kSingaporeHost || host == kUSHost ||
         host.ends_with(std::string(".") + kBeijingHost) ||
         host.ends_with(std::string(".") + kWorkspaceDomain);
}

// Unlike dashScopeRouteMatchingPath, this looks at routes of every kind, so a reranker path is
// recognized even when the doctor runs for an embedder.
bool dashScopePathRecognized(std::string_view rawPath) {
  std::string path(rawPath);
  while (path.ends_with('/')) path.pop_back();
  for (const auto& r : shared::dashScopeRoutes()) {
    if (path.ends_with(r.APIPath)) return true;
  }
  return false;
}

std::vector<doctorCandidate> doctorDashScopeCandidates(doctorKind kind, const doctorURL& u,
                                                       const std::string& model) {
  const std::string origin = doctorOrigin(u);
  const std::string path = trimmedPath(u);
  // A known route path settles the dialect, so a single candidate is returned with score 0, ahead
  // of the 1 and 4 given below. Whatever preceded the route moves into the endpoint, so joining
  // both again restores the path.
  if (auto m = dashScopeRouteMatchingPath(kind, path)) {
    doctorCandidate c;
    std::string prefix = m->prefix;
    while (prefix.ends_with('/')) prefix.pop_back();
    c.EndpointURL = origin + prefix;
    c.APIPath = std::string(m->route->APIPath);
    c.Score = 0;
    c.DashScopeAPIDialect = m->route->Dialect;
    c.DialectConfidence = "DETERMINISTIC";
    c.Notes.push_back("recognized canonical DashScope API path");
    return {c};
  }
  auto [preferred, confidence] = dashScopePreferredDialect(kind, model);
  std::vector<doctorCandidate> out;
  // One candidate for each dialect: the first canonical route in table order supplies the path,
  // and later routes with the same dialect are dropped.
  std::vector<int> seen;
  for (const auto& r : shared::dashScopeRoutes()) {
    if (r.Kind != kind || !r.Canonical) continue;
    if (std::find(seen.begin(), seen.end(), int(r.Dialect)) != seen.end()) continue;
    seen.push_back(r.Dialect);
    doctorCandidate c;
    c.EndpointURL = origin;
    c.DashScopeAPIDialect = r.Dialect;
    c.Score = r.Dialect == preferred ? 1 : 4;
    // Without a path of its own, each candidate takes its route's path. With a custom path, all of
    // them share that path and differ only in dialect, so only a probe can tell them apart.
    if (path == "/") {
      c.APIPath = std::string(r.APIPath);
      c.DialectConfidence = r.Dialect == preferred ? confidence : "CANDIDATE";
      c.Notes.push_back(
          "DashScope route candidate; an active probe is required to verify model availability");
    } else {
      c.APIPath = path;
      c.DialectConfidence = "EXPLICIT_CUSTOM_PATH";
      c.Notes.push_back(
          "preserved explicit custom API path; active probing varies only the DashScope dialect");
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Works in two phases: the first candidates are probed one after another, then, if all of them got
// HTTP 401, the same key is tried on other shared hosts. The budget covers only the second phase,
// so the caller must already have taken off the first probes.
dashScopeOutcome doctorProbeDashScope(const net::Context& ctx, doctorKind kind,
                                      doctorHTTPClient& client, const doctorURL& u,
                                      std::vector<doctorCandidate>& list, size_t probed, int budget,
                                      const std::string& model, const std::string& apiKey,
                                      std::chrono::nanoseconds limit, std::chrono::nanoseconds) {
  for (size_t i = 0; i < probed && i < list.size(); ++i) {
    list[i].Probe = doctorProbeDashScopeCandidate(ctx, client, kind, model, apiKey, list[i], limit);
    if (list[i].Probe->Confirmed) list[i].DialectConfidence = "VERIFIED";
  }
  dashScopeOutcome out;
  // Alternates are built as plain https endpoints without a query, so an input with another scheme
  // or a query is not comparable and gets no diagnosis.
  if (budget <= 0 || u.scheme != "https" || !u.rawQuery.empty()) return out;
  auto supplied = dashScopeRegionForHost(u.Hostname());
  if (!supplied) return out;
  // Points into list, which must not grow or be reordered while the template is in use.
  const doctorCandidate* tmpl = nullptr;
  for (size_t i = 0; i < probed && i < list.size(); ++i) {
    const auto& p = list[i].Probe;
    if (!p) continue;
    // A single candidate with any other outcome ends the diagnosis: a success, a 404 or a timeout
    // shows that the key's region is not the whole explanation.
    if (!p->Reachable || p->Err || p->StatusCode != 401) return out;
    if (tmpl == nullptr || list[i].Score < tmpl->Score) tmpl = &list[i];
  }
  if (tmpl == nullptr) return out;
  auto tu = parseDoctorURL(tmpl->EndpointURL);
  // The shared host replaces the entire endpoint, so a template with a path prefix, such as one
  // behind a proxy, could not be carried over faithfully.
  if (!tu || !(tu->path.empty() || tu->path == "/") || !tu->rawQuery.empty()) return out;

  std::vector<std::string> attempted;
  const std::string inputHost = base::ToLower(u.Hostname());
  // With a budget of 2 and the Beijing shared host supplied, Beijing is skipped without cost,
  // Singapore and US (Virginia) are probed, and Hong Kong is not reached. Only probed regions
  // enter attempted, so the final message names just those.
  for (const auto& region : dashScopeRegions()) {
    if (budget <= 0) break;
    if (region.SharedHost.empty() || base::ToLower(region.SharedHost) == inputHost) continue;
    attempted.push_back(region.Name);
    // The copy keeps the template's API path, dialect and notes; its old 401 probe is overwritten
    // below.
    doctorCandidate alt = *tmpl;
    alt.EndpointURL = "https://" + region.SharedHost;
    alt.Probe = doctorProbeDashScopeCandidate(ctx, client, kind, model, apiKey, alt, limit);
    if (alt.Probe->Confirmed) {
      // Lies far below the scores 0, 1 and 4 of the generated candidates, and a lower score is the
      // preferred one, as in the choice of the template.
      alt.Score = -100;
      alt.DialectConfidence = "VERIFIED";
      alt.Notes.push_back(fmt::format(
          "same API key and model verified on the {} access domain after supplied {} endpoint "
          "returned HTTP 401",
          region.Name, supplied->Name));
      // Happens when a workspace host was supplied: "ws1.cn-beijing.maas.aliyuncs.com" belongs to
      // Beijing, yet its shared host differs from the input and is tried. Success there means the
      // region was right, so the advice turns to workspace and billing plan.
      if (region.ID == supplied->ID) {
        out.diagnosis = fmt::format(
            "DashScope API key and model verified on the shared {} endpoint {}, but the supplied "
            "endpoint returned HTTP 401. Check the workspace ID and billing plan, or use the "
            "verified shared endpoint.",
            region.Name, alt.EndpointURL);
      } else {
        out.diagnosis = fmt::format(
            "DashScope API key and model verified on the {} access domain, but the supplied {} "
            "endpoint returned HTTP 401. DashScope API keys are region-specific; use {}.",
            region.Name, supplied->Name, alt.EndpointURL);
      }
      // The diagnosis reads alt.EndpointURL, so it has to be composed before this move. The first
      // verified region ends the search, whatever budget is left.
      out.alternate = std::move(alt);
      return out;
    }
    --budget;
  }
  // Reached when no tried region accepted the key. There is no alternate then, and the wording
  // stays open because regions beyond the budget or without a shared host were not checked.
  if (!attempted.empty()) {
    out.diagnosis = fmt::format(
        "DashScope returned HTTP 401 for {}, and Doctor could not verify the key and model in the "
        "other shared regions it checked ({}). The key may be invalid or expired, or it may "
        "require a different regional, workspace, or billing plan endpoint.",
        supplied->Name, base::Join(attempted, ", "));
  }
  return out;
}

}  // namespace velmora::commands::doctor
