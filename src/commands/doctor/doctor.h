// The endpoint doctor: from a raw provider URL to ranked {endpoint_url,
// api_path} suggestions with ready-made create commands. Only the client and
// the provider endpoint take part; nothing is sent to the Velmora server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/os_error.h"
#include "base/terminal.h"
#include "commands/doctor/doctor_url.h"
#include "commands/shared/provider_vocab.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::cli {
class Command;
}  // namespace velmora::cli

namespace velmora::commands::doctor {

using shared::doctorKind;

// ---- records ----------------------------------------------------------------

struct doctorProbeResult {
  bool Reachable = false;
  bool Confirmed = false;
  bool ModelUnavailable = false;
  bool AccessDenied = false;
  int StatusCode = 0;
  std::optional<Error> Err;
  std::chrono::nanoseconds Duration{0};
  std::string TargetURL;
  std::string Details;
};

// The probe's texts with the key it sent replaced by "[REDACTED]", before
// anything prints them.
void doctorRedactProbe(doctorProbeResult& r, const std::string& key);

using doctorGeminiAuth = std::string;  // "api-key" or "adc"

struct doctorGeminiSuggestion {
  int Backend = 0;  // GeminiApiBackend: DEVELOPER 1, GOOGLE_CLOUD 2
  std::string ProjectID;
  std::string Location;
  doctorGeminiAuth Auth;
};

struct doctorCandidate {
  std::string EndpointURL;
  std::string APIPath;
  std::vector<std::string> Notes;
  int Score = 0;
  std::optional<doctorProbeResult> Probe;
  bool IsBaseline = false;
  std::optional<int> DashScopeAPIDialect;
  std::string DialectConfidence;
  std::optional<doctorGeminiSuggestion> Gemini;
};

struct doctorFingerprintResult {
  std::string Engine;
  std::vector<std::string> Notes;
};

struct doctorProbeCredentials {
  std::string apiKey;
  bool gcpADC = false;
};

struct doctorGeminiSelection {
  int Backend = 0;
  std::string ProjectID;
  std::string Location;
};

// The settings of one run, from the doctor's flags.
struct doctorSettings {
  std::string provider;
  std::string model;
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  bool insecure = false;
  bool noProbe = false;
  bool verbose = false;
  int maxOutput = 2;
  int maxProbe = 16;
  bool activeDialectProbe = false;
};

// ---- HTTP access ------------------------------------------------------------------

// One answer of a provider endpoint.
struct doctorHTTPResponse {
  int status = 0;
  std::string body;  // at most the byte limit asked for
};

// The doctor's HTTP client: safe for concurrent use.
class doctorHTTPClient {
 public:
  virtual ~doctorHTTPClient() = default;
  // A request with the given headers, reading at most limit bytes of the
  // body, under the deadline of ctx (and the client's own per-request
  // limit). Redirects are followed only when follow is set.
  virtual Result<doctorHTTPResponse> Do(
      const net::Context& ctx, std::string_view method, const std::string& url,
      const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
      size_t limit, bool follow) = 0;
};

// The default client over libcurl (the command's environment may put
// another in place): proxies from the variables env gives (never for
// loopback hosts), the per-request limit, --insecure.
std::shared_ptr<doctorHTTPClient> doctorBuildHTTPClientWithTimeout(std::chrono::nanoseconds limit,
                                                                   bool insecure,
                                                                   base::EnvLookup env);

// The environment's seam for the doctor's HTTP clients (per-request limit,
// --insecure); without one, doctorBuildHTTPClientWithTimeout.
struct doctorHTTPClientSeam {
  std::function<std::shared_ptr<doctorHTTPClient>(std::chrono::nanoseconds limit, bool insecure)>
      make;
};

inline constexpr const char* kDoctorUserAgent = "velmora doctor";

// GET with the doctor's User-Agent under a deadline of timeout; what was read
// (at most limit bytes) is returned even when the body breaks off.
Result<doctorHTTPResponse> doctorGetText(const net::Context& ctx, doctorHTTPClient& client,
                                         const std::string& target, size_t limit,
                                         std::chrono::nanoseconds timeout);

// ---- input and provider inference ------------------------------------------------

struct parsedInput {
  doctorURL url;
  std::vector<std::string> notes;
};
Result<parsedInput> doctorParseRawURL(std::string_view raw);

struct providerHint {
  std::string hint;
  std::vector<std::string> notes;
};
providerHint doctorInferProviderHint(doctorKind kind, const doctorURL& u);

// The doctor's worker threads. A thread the system does not give stops the
// starting ("failed to start worker: resource temporarily unavailable"), and
// memory a worker cannot have ends that worker; Join reports either once
// every started worker has ended.
class doctorWorkers {
 public:
  ~doctorWorkers() { (void)Join(); }

  // False once a start has failed: start no more.
  template <typename F>
  bool Start(F&& fn) {
    if (!started_) return false;
    try {
      pool_.emplace_back([this, fn = std::forward<F>(fn)]() mutable {
        try {
          fn();
        } catch (const std::bad_alloc&) {
          outOfMemory_.store(true);
        }
      });
    } catch (const std::system_error& e) {
      started_ = Fail("failed to start worker: " + base::ErrnoText(e.code().value()));
    } catch (const std::bad_alloc&) {
      started_ = Fail("out of memory");
    }
    return static_cast<bool>(started_);
  }
  Status Join() {
    for (auto& t : pool_) {
      if (t.joinable()) t.join();
    }
    if (!started_) return started_;
    if (outOfMemory_.load()) return Fail("out of memory");
    return Ok();
  }

 private:
  std::vector<std::thread> pool_;
  Status started_ = Ok();
  std::atomic<bool> outOfMemory_{false};
};

// ---- fingerprint --------------------------------------------------------------------

std::vector<std::string> doctorProbeBases(const doctorURL& u);
// Fails only when a worker thread cannot be started.
Result<doctorFingerprintResult> doctorFingerprint(const net::Context& ctx, doctorHTTPClient& client,
                                                  doctorKind kind, const doctorURL& u,
                                                  const std::string& model,
                                                  std::chrono::nanoseconds timeout);
// The hint an engine gives when none was known, with its note.
std::pair<std::string, std::optional<std::string>> doctorUpgradeProviderHint(
    doctorKind kind, const doctorFingerprintResult& fp);

// ---- candidates -------------------------------------------------------------------

std::vector<doctorCandidate> doctorGenerateCandidatesForModelAndGemini(
    doctorKind kind, const std::string& hint, const doctorURL& u, const std::string& model,
    const std::optional<doctorGeminiSelection>& gemini);
std::vector<doctorCandidate> doctorDedupCandidates(std::vector<doctorCandidate> list);
std::vector<doctorCandidate> doctorFilterCandidatesForDisplay(doctorKind kind,
                                                              const std::string& hint,
                                                              std::vector<doctorCandidate> list,
                                                              bool verbose);
bool doctorProviderTypeValidForKind(doctorKind kind, std::string_view name);
std::optional<std::string> doctorDefaultAPIPath(doctorKind kind, std::string_view name);

// ---- probes, ranking and output ---------------------------------------------------

// Fails only when no worker thread can be started; the workers that did
// start probe every candidate.
Status doctorProbeCandidatesWithCredentials(const net::Context& ctx, doctorKind kind,
                                            doctorHTTPClient& client,
                                            std::vector<doctorCandidate*> candidates,
                                            const doctorProbeCredentials& creds,
                                            std::chrono::nanoseconds timeout);
void doctorRankCandidates(std::vector<doctorCandidate>& list);
std::vector<std::string> doctorSuggestedCreateCommandLines(doctorKind kind, const std::string& hint,
                                                           const doctorCandidate& c,
                                                           const std::string& model);
std::string doctorShellQuote(std::string_view s);
// Durations as the report prints them: 153ms, 2s, 1.5s, 1m0s.
std::string doctorFormatDuration(std::chrono::nanoseconds d);

// ---- Gemini and DashScope ---------------------------------------------------------

struct geminiHost {
  int backend = 0;
  std::string location;
};
std::optional<geminiHost> doctorGeminiHostHint(std::string_view host);
bool dashScopeHostRecognized(std::string_view host);
bool dashScopePathRecognized(std::string_view path);
Result<std::string> joinDoctorEndpointAndPath(const std::string& endpoint,
                                              const std::string& apiPath);
std::vector<doctorCandidate> doctorDashScopeCandidates(doctorKind kind, const doctorURL& u,
                                                       const std::string& model);
std::vector<doctorCandidate> doctorGeminiCandidates(const doctorURL& u,
                                                    const doctorGeminiSelection& sel);

// The DashScope probes of the first `probed` candidates, then the region
// diagnosis within the rest of the budget.
struct dashScopeOutcome {
  std::optional<std::string> diagnosis;
  std::optional<doctorCandidate> alternate;
};
dashScopeOutcome doctorProbeDashScope(const net::Context& ctx, doctorKind kind,
                                      doctorHTTPClient& client, const doctorURL& u,
                                      std::vector<doctorCandidate>& list, size_t probed, int budget,
                                      const std::string& model, const std::string& apiKey,
                                      std::chrono::nanoseconds limit,
                                      std::chrono::nanoseconds timeout);

// The Gemini selection of `doctor embedder` from its Gemini flags
// (shared::geminiEndpointFlagValues with the doctor's help texts) and the URL.
Result<std::optional<doctorGeminiSelection>> resolveGeminiSelection(
    cli::Command& cmd, const shared::geminiEndpointFlagValues& flags, const doctorURL& u);

}  // namespace velmora::commands::doctor
