// The quick start's records: a run (one attempt to turn a provider key into an
// embedder, an LLM, a reranker and a first space), its plan and steps, the
// wanted configuration of each resource, the shared vocabularies, and the
// Client through which the engine sees the server.
//
// The same Run is the engine's working state, the content of the run's
// receipt and the body of the JSON result; its JSON form (EncodeRun /
// RunToJSON) keeps the key order below, and DecodeRunJSON reads it strictly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/format.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::quickstart {

// ---- resource kinds ------------------------------------------------------------
inline constexpr std::string_view kKindEmbedder = "embedder";
inline constexpr std::string_view kKindLLM = "llm";
inline constexpr std::string_view kKindReranker = "reranker";
inline constexpr std::string_view kKindSpace = "space";
// Step order, binding everywhere.
inline constexpr std::array<std::string_view, 4> Kinds = {kKindEmbedder, kKindLLM, kKindReranker,
                                                          kKindSpace};

// ---- providers ------------------------------------------------------------------
// Canonical identifiers of the supported providers, in menu order.
inline constexpr std::array<std::string_view, 7> Providers = {
    "OPENAI", "OPEN_ROUTER", "GEMINI", "JINA", "COHERE", "VOYAGE", "DASHSCOPE"};

// ---- labels ---------------------------------------------------------------------
inline constexpr std::string_view kQuickStartLabel = "velmora.console/quick-start";
inline constexpr std::string_view kQuickStartLabelValue = "v1";
inline constexpr std::string_view kRunLabel = "velmora.cli/quick-start-run";

using LabelMap = std::map<std::string, std::string>;
// True when the labels carry the quick-start marker with the value "v1".
bool HasQuickStartLabel(const LabelMap& labels);

// ---- step statuses ----------------------------------------------------------------
inline constexpr std::string_view kStatusPlanned = "planned";
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusBlocked = "blocked";
inline constexpr std::string_view kStatusCreating = "creating";
inline constexpr std::string_view kStatusTesting = "testing";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusReused = "reused";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusRemoved = "removed";
inline constexpr std::array<std::string_view, 11> Statuses = {
    kStatusPlanned,  kStatusUnavailable, kStatusSkipped,   kStatusBlocked,
    kStatusCreating, kStatusTesting,     kStatusSucceeded, kStatusReused,
    kStatusFailed,   kStatusUnknown,     kStatusRemoved};
bool ValidStatus(std::string_view status);

// ---- run phases -----------------------------------------------------------------
inline constexpr std::string_view kPhasePlanned = "planned";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseFinished = "finished";
inline constexpr std::string_view kPhaseKeyRejected = "key_rejected";
inline constexpr std::string_view kPhaseInterrupted = "interrupted";
inline constexpr std::string_view kPhaseRollingBack = "rolling_back";
inline constexpr std::string_view kPhaseRolledBack = "rolled_back";
inline constexpr std::string_view kPhaseRollbackIncomplete = "rollback_incomplete";

// ---- failure kinds ----------------------------------------------------------------
inline constexpr std::string_view kFailureInterrupted = "interrupted";
inline constexpr std::string_view kFailurePermissionDenied = "permission_denied";
inline constexpr std::string_view kFailureRejected = "rejected";
inline constexpr std::string_view kFailureNotFound = "not_found";
inline constexpr std::string_view kFailureConflict = "conflict";
inline constexpr std::string_view kFailureUnauthenticated = "unauthenticated";
inline constexpr std::string_view kFailureUnknown = "unknown";
inline constexpr std::string_view kFailureCreateFailed = "create_failed";
inline constexpr std::string_view kFailureDifferentKey = "different_key";
inline constexpr std::string_view kFailureResourceChanged = "resource_changed";
inline constexpr std::string_view kFailurePingDenied = "ping_denied";
inline constexpr std::string_view kFailureUnreachable = "unreachable";
inline constexpr std::string_view kFailureAuthError = "auth_error";
inline constexpr std::string_view kFailureQuotaError = "quota_error";
inline constexpr std::string_view kFailureConfigError = "config_error";
inline constexpr std::string_view kFailureCleanupFailed = "cleanup_failed";

// ---- where an adopted resource came from -----------------------------------------
inline constexpr std::string_view kReusedExisting = "existing";
inline constexpr std::string_view kReusedQuickStart = "quickStart";
inline constexpr std::string_view kReusedRun = "run";

// ---- error codes of failed server calls ---------------------------------------------
inline constexpr std::string_view kCodeRejected = "rejected";
inline constexpr std::string_view kCodeNotFound = "not_found";
inline constexpr std::string_view kCodeConflict = "conflict";
inline constexpr std::string_view kCodePermissionDenied = "permission_denied";
inline constexpr std::string_view kCodeUnauthenticated = "unauthenticated";
inline constexpr std::string_view kCodeUnknown = "unknown";

// ---- records ------------------------------------------------------------------------
inline constexpr int64_t receiptVersion = 1;
inline constexpr std::string_view kDefaultSpaceName = "My first space";

// What the user asked for.
struct Plan {
  std::string Provider;
  std::string SpaceName;
  bool WithSpace = false;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Wanted or actual configuration of one resource.
struct Spec {
  std::string Kind;
  std::string Name;
  std::string Provider;
  std::string Model;
  std::string Endpoint;
  std::string APIPath;
  int32_t Dimensions = 0;
  std::string Distribution;
  int32_t MaxSequenceLength = 0;
  int32_t MaxContextLength = 0;
  std::vector<std::string> Modalities;
  std::string GeminiBackend;
  std::string GeminiProject;
  std::string GeminiLocation;
  std::string DashscopeDialect;
  std::string EmbedderID;
  int32_t ChunkSize = 0;
  int32_t ChunkOverlap = 0;
  LabelMap Labels;
  std::string Description;
  friend bool operator==(const Spec&, const Spec&) = default;
};

// One resource of a run.
struct Step {
  std::string Kind;
  quickstart::Spec Spec;
  std::string Status;
  std::string ResourceID;
  std::string RequestedID;
  bool CreatedByRun = false;
  bool KeyVerified = false;
  std::string ReusedFrom;
  int64_t LatencyMS = 0;
  std::string FailureKind;
  std::string Error;
  friend bool operator==(const Step&, const Step&) = default;
};

struct Run {
  int64_t Version = receiptVersion;
  std::string ID;
  std::string ServerURL;
  quickstart::Plan Plan;
  base::Timestamp StartedAt;
  base::Timestamp UpdatedAt;
  std::string Phase;
  std::vector<Step> Steps;
  std::vector<std::string> Warnings;
  friend bool operator==(const Run&, const Run&) = default;

  // The step of that kind, or nullptr.
  Step* FindStep(std::string_view kind);
  const Step* FindStep(std::string_view kind) const;
};

// A server resource as the engine sees it: its ID, the fields of a Spec, and
// for a space the embedders it is bound to.
struct Resource : Spec {
  std::string ID;
  std::vector<std::string> EmbedderIDs;
  friend bool operator==(const Resource&, const Resource&) = default;
};

// Result of a model test.
struct Probe {
  std::string Status;  // "ok" or a failure class
  int64_t LatencyMS = 0;
  std::string Message;
};

// Result of key detection.
struct Detection {
  std::string Kind;  // "detected", "unsupported", "ambiguous", "unknown", "empty"
  std::string Provider;
  std::string Confidence;  // "certain" or "likely"
  std::string Unsupported;
  std::vector<std::string> Candidates;
  friend bool operator==(const Detection&, const Detection&) = default;
};

// What the quick start creates for one provider.
struct Recipe {
  std::string Provider;
  Spec Embedder;
  std::optional<Spec> LLM;
  std::optional<Spec> Reranker;
};

// ---- errors -------------------------------------------------------------------------
// The error code a failed server call carries, attached to its error.
struct APIError : ErrorDetail {
  explicit APIError(std::string c) : Code(std::move(c)) {}
  std::string Code;
};
// An error with the text of err that unwraps to err and carries the code.
Error MakeAPIError(std::string_view code, Error err);
// The code of the first APIError in the chain, or "unknown".
std::string codeOf(const Error& err);

// Returned when a pass or an undo ends with work left.
inline constexpr Sentinel ErrIncomplete{
    "quick start is incomplete; see the resource outcomes and recovery commands"};

// ---- the engine's view of the server ----------------------------------------------
class Client {
 public:
  virtual ~Client() = default;
  // Creates a resource of the spec's kind under the client-chosen ID, giving
  // model resources the key as their provider API key.
  virtual Result<Resource> Create(const net::Context& ctx, const Spec& spec, const std::string& id,
                                  const std::string& key) = 0;
  // Code "not_found" means the resource is already gone.
  virtual Status Delete(const net::Context& ctx, std::string_view kind, const std::string& id) = 0;
  virtual Result<Resource> Get(const net::Context& ctx, std::string_view kind,
                               const std::string& id) = 0;
  // Every resource of the kind the caller can see, all pages.
  virtual Result<std::vector<Resource>> List(const net::Context& ctx, std::string_view kind) = 0;
  // Whether the caller may create each kind; a missing entry means no.
  virtual Result<std::map<std::string, bool>> Permissions(const net::Context& ctx) = 0;
  virtual Result<Probe> Ping(const net::Context& ctx, std::string_view kind,
                             const std::string& id) = 0;
  // The provider key stored inline in the resource; nullopt when none is
  // readable.
  virtual Result<std::optional<std::string>> ReadKey(const net::Context& ctx, std::string_view kind,
                                                     const std::string& id) = 0;
};

// ---- JSON form ------------------------------------------------------------------------
nlohmann::ordered_json SpecToJSON(const Spec& spec);
nlohmann::ordered_json PlanToJSON(const Plan& plan);
nlohmann::ordered_json StepToJSON(const Step& step);
nlohmann::ordered_json RunToJSON(const Run& run);

// The receipt text: the run indented by two spaces, without the final line
// feed (the store adds it).
std::string EncodeRun(const Run& run);

// Reads a run's JSON form strictly: one value, every key one the form defines
// (matched without regard to letter case), values of the right types. No
// validation of the run's content; errors are the bare reason.
// Text after the value other than blanks fails with ErrTrailingData.
Result<Run> DecodeRunJSON(std::string_view text);
inline constexpr Sentinel ErrTrailingData{"invalid trailing data in quick-start receipt"};

// ---- run creation ----------------------------------------------------------------------
// A new random version-4 UUID in canonical text.
Result<std::string> NewResourceID();

// Where NewRun takes the run's identifier and time from (tests fix them).
struct RunSources {
  std::function<Result<std::string>()> newID = NewResourceID;  // canonical UUID text
  std::function<base::Timestamp()> now = base::Now;
};

// A fresh run for the server and plan; not saved.
Result<Run> NewRun(std::string_view serverURL, const Plan& plan, const RunSources& sources = {});

}  // namespace velmora::quickstart
